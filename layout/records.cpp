// Record framing: see records.h.
//
// Positions are offsets in the whole stream. carry_ holds the stream bytes
// just before the current block that are not handed out yet (a record cut by
// the block boundary, the footer held back); a record that straddles the two
// is completed by moving the block's first bytes into carry_, so every record
// handed out is one contiguous range.
//
// F, V and VB records come from NextUnit, which reads VS and VBS segments
// the same way; NextSpanned joins those into records. L lines come from
// NextLine. The start and end offsets are cut last (Cut), except for lines,
// which are padded after them.
#include "trolvane/records.h"

#include <algorithm>
#include <cstring>

namespace trolvane::records {

const char* Describe(Problem p) {
  switch (p) {
    case Problem::None: return "no problem";
    case Problem::ShortRecord: return "the input ends inside the record";
    case Problem::RdwPastEnd: return "the RDW's length runs past the end of the input";
    case Problem::RdwPastBlock: return "the RDW's length runs past the end of its block";
    case Problem::SpannedCut: return "the spanned record has no last segment";
    case Problem::LineTooLong: return "the line is longer than the record";
    case Problem::SpannedInV: return "the RDW's byte 2 holds a segment code: a spanned record";
    case Problem::SegmentOrphan: return "a middle or last segment has no first segment before it";
    case Problem::SpannedTooLong: return "the spanned record is longer than 16 MiB";
    case Problem::OffsetsPastRecord: return "the record is shorter than its start and end offsets";
    case Problem::RdwZero: return "the RDW's length is 0";
    case Problem::RdwTooShort: return "the RDW's length is below 4";
    case Problem::RdwCut: return "the input ends inside an RDW";
    case Problem::BdwTooShort: return "the BDW's length is below 4";
    case Problem::BdwCut: return "the input ends inside a BDW";
    case Problem::BlockPastEnd: return "the input ends before the end of the block";
    case Problem::HeaderCut: return "the input is shorter than the header and footer to skip";
    case Problem::SegmentCode: return "the segment descriptor's byte 2 is above 3 or its byte 3 is not 0";
    case Problem::LengthBad: return "the record's length field gives a length below the field's end or above 16 MiB";
    case Problem::LengthNotNumber: return "the length field does not hold a number";
  }
  return "unknown problem";
}

Framer::Framer(const Options& options) : o_(options) {}

void Framer::Feed(std::span<const std::uint8_t> block) {
  block_ = block;
  block_at_ = fed_;
  fed_ += block.size();
}

void Framer::Finish() { finished_ = true; }

std::uint64_t Framer::Usable() const { return fed_ > o_.skip_footer ? fed_ - o_.skip_footer : 0; }

const std::uint8_t* Framer::Bytes(std::uint64_t at, std::uint64_t n) {
  if (at >= block_at_) return block_.data() + (at - block_at_);
  if (at + n > block_at_) {  // straddles: complete it in carry_
    const std::size_t k = static_cast<std::size_t>(at + n - block_at_);
    carry_.insert(carry_.end(), block_.begin(), block_.begin() + k);
    block_ = block_.subspan(k);
    block_at_ += k;
  }
  return carry_.data() + (at - carry_at_);
}

std::uint64_t Framer::FindLf(std::uint64_t from, std::uint64_t to) const {
  if (from < block_at_) {
    const std::uint64_t stop = std::min(to, block_at_);
    const auto* p = carry_.data() + (from - carry_at_);
    if (const void* q = std::memchr(p, '\n', static_cast<std::size_t>(stop - from)))
      return from + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(q) - p);
    from = stop;
  }
  if (from < to) {
    const auto* p = block_.data() + (from - block_at_);
    if (const void* q = std::memchr(p, '\n', static_cast<std::size_t>(to - from)))
      return from + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(q) - p);
  }
  return to;
}

// A problem that stops the framing is kept and handed out once the input has
// ended, when the bytes left after it are known.
bool Framer::Stop(Record& r, Problem p, std::uint64_t expected) {
  stop_ = {};
  stop_.number = number_ + 1;
  stop_.offset = cursor_;
  stop_.problem = p;
  stop_.expected = expected;
  stopped_ = true;
  return HandStop(r);
}

bool Framer::HandStop(Record& r) {
  carry_.clear();
  block_ = {};
  if (!finished_ || stop_.problem == Problem::None) return false;
  r = stop_;
  const std::uint64_t end = Usable();
  r.left = end > r.offset ? end - r.offset : 0;
  stop_.problem = Problem::None;
  return true;
}

// Hands out the record whose RDW (or first byte) is at start and whose data
// is [data_at, data_at + length); the next record starts at next.
bool Framer::Whole(Record& r, std::uint64_t start, std::uint64_t data_at, std::uint64_t length,
                   std::uint64_t next) {
  r.data = {Bytes(data_at, length), static_cast<std::size_t>(length)};
  r.number = ++number_;
  r.offset = start;
  r.problem = Problem::None;
  r.expected = length;
  r.left = 0;
  r.odd_rdw = false;
  cursor_ = next;
  return true;
}

void Framer::Hold(const Record& r) {
  held_ = r;
  held_data_.assign(r.data.begin(), r.data.end());
  holding_ = true;
}

void Framer::Cut(Record& r) const {
  const std::uint64_t start = o_.start_offset, end = o_.end_offset;
  if ((start == 0 && end == 0) || Drops(r.problem)) return;
  const std::uint64_t size = r.data.size();
  const bool cut = r.problem == Problem::ShortRecord || r.problem == Problem::RdwPastEnd ||
                   r.problem == Problem::RdwPastBlock || r.problem == Problem::SpannedCut;
  if (!cut) {
    if (size < start + end) {
      r.data = {};
      r.problem = Problem::OffsetsPastRecord;
      r.expected = start + end;
      return;
    }
    r.data = r.data.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(size - start - end));
    r.expected = r.data.size();
    return;
  }
  // Only a part is there: the end offset's bytes are missing first.
  r.data = r.data.subspan(static_cast<std::size_t>(std::min(start, size)));
  const std::uint64_t want = r.expected > start + end ? r.expected - start - end : 0;
  if (r.data.size() > want) r.data = r.data.first(static_cast<std::size_t>(want));
  r.expected = want;
}

// The value of the length field: big-endian binary, or zoned digits (zone F
// or 3, a last one C too) that are not negative.
bool Framer::ReadLength(const std::uint8_t* f, std::int64_t& value) const {
  const LengthField& lf = o_.length_field;
  if (lf.kind == LengthField::Kind::Binary) {
    std::uint64_t u = 0;
    for (std::uint32_t i = 0; i < lf.size; ++i) u = u << 8 | f[i];
    if (lf.is_signed && lf.size < 8 && (f[0] & 0x80)) u |= ~std::uint64_t(0) << (8 * lf.size);
    if (lf.is_signed)
      value = static_cast<std::int64_t>(u);
    else
      value = u > std::uint64_t(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    return true;
  }
  std::int64_t v = 0;
  for (std::uint32_t i = 0; i < lf.size; ++i) {
    const unsigned zone = f[i] >> 4, digit = f[i] & 0x0F;
    if (digit > 9 || !(zone == 0xF || zone == 0x3 || (zone == 0xC && i + 1 == lf.size))) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

bool Framer::Next(Record& r) {
  if (holding_) {
    holding_ = false;
    r = held_;
    r.data = held_data_;
    r.number = NumberFor(r.problem);
    Cut(r);
    return true;
  }
  if (stopped_) {
    if (span_open_ && finished_ && stop_.problem != Problem::None) return Span(r, Problem::SpannedCut);
    return HandStop(r);
  }
  if (finished_ && fed_ < o_.skip_header + o_.skip_footer) {
    cursor_ = 0;
    stop_ = {};
    stop_.number = 1;
    stop_.problem = Problem::HeaderCut;
    stop_.expected = o_.skip_header + o_.skip_footer;
    stopped_ = true;
    r = stop_;
    r.left = fed_;
    stop_.problem = Problem::None;
    return true;
  }
  if (cursor_ < o_.skip_header) cursor_ = std::min(o_.skip_header, fed_);
  if (cursor_ < o_.skip_header) return finished_ ? false : NeedMore();  // (a cut header is caught above)
  switch (o_.format) {
    case Format::L: return NextLine(r);
    case Format::VS:
    case Format::VBS: return NextSpanned(r);
    default:
      if (!NextUnit(r)) return false;
      Cut(r);
      return true;
  }
}

// More input needed: keep what is not handed out, drop the rest.
bool Framer::NeedMore() {
  if (cursor_ > carry_at_) {
    const std::uint64_t k = std::min<std::uint64_t>(cursor_ - carry_at_, carry_.size());
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(k));
    carry_at_ += k;
  }
  const std::uint64_t from = std::max(cursor_, block_at_);
  if (carry_.empty()) carry_at_ = from;
  if (from < block_at_ + block_.size())
    carry_.insert(carry_.end(), block_.begin() + static_cast<std::ptrdiff_t>(from - block_at_),
                  block_.end());
  block_ = {};
  block_at_ = fed_;
  return false;
}

bool Framer::NextUnit(Record& r) {
  const std::uint64_t end = Usable();
  const bool vs = o_.format == Format::VS || o_.format == Format::VBS;
  const bool blocked = o_.format == Format::VB || o_.format == Format::VBS;
  const std::uint64_t around = std::uint64_t(o_.start_offset) + o_.end_offset;
  code_read_ = false;
  for (;;) {
    if (o_.format == Format::F) {
      std::uint64_t len = o_.record_length + around;
      const LengthField& lf = o_.length_field;
      if (lf.kind != LengthField::Kind::None) {
        const std::uint64_t field_end = std::uint64_t(lf.offset) + lf.size;
        if (cursor_ + o_.start_offset + field_end > end) {
          if (!finished_) break;
          if (cursor_ >= end) return false;
          Whole(r, cursor_, cursor_, end - cursor_, end);
          r.problem = Problem::ShortRecord;
          r.expected = field_end + around;
          return true;
        }
        std::int64_t v;
        if (!ReadLength(Bytes(cursor_ + o_.start_offset + lf.offset, lf.size), v))
          return Stop(r, Problem::LengthNotNumber, 0);
        v = std::clamp<std::int64_t>(v, -(std::int64_t(1) << 62), std::int64_t(1) << 62) + lf.adjust;
        if (v < std::int64_t(field_end) || v > std::int64_t(kMaxRecord))
          return Stop(r, Problem::LengthBad, static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)));
        len = static_cast<std::uint64_t>(v) + around;
      } else if (o_.length_of) {
        if (cursor_ + len > end && !finished_) break;
        if (cursor_ >= end) return false;
        const std::uint64_t at = cursor_ + o_.start_offset;
        const std::uint64_t have = at < end ? std::min<std::uint64_t>(o_.record_length, end - at) : 0;
        len = std::min<std::uint64_t>(o_.record_length,
                                      o_.length_of({have ? Bytes(at, have) : nullptr, static_cast<std::size_t>(have)})) + around;
      }
      if (cursor_ + len <= end) return Whole(r, cursor_, cursor_, len, cursor_ + len);
      if (!finished_) break;
      if (cursor_ >= end) return false;
      Whole(r, cursor_, cursor_, end - cursor_, end);
      r.problem = Problem::ShortRecord;
      r.expected = len;
      return true;
    }

    if (blocked) {
      if (in_block_ && cursor_ >= block_end_) in_block_ = false;
      if (!in_block_) {
        if (cursor_ + 4 > end) {
          if (!finished_) break;
          if (cursor_ >= end) return false;
          return Stop(r, Problem::BdwCut, 0);
        }
        const std::uint8_t* h = Bytes(cursor_, 4);
        const std::uint32_t word = o_.rdw == ByteOrder::Big
            ? std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3]
            : std::uint32_t(h[3]) << 24 | std::uint32_t(h[2]) << 16 | std::uint32_t(h[1]) << 8 | h[0];
        const std::uint32_t len = word & 0x80000000u ? word & 0x7FFFFFFFu : word >> 16;
        if (len < 4) return Stop(r, Problem::BdwTooShort, len);
        block_start_ = cursor_;
        block_end_ = cursor_ + len;
        cursor_ += 4;
        in_block_ = true;
        reported_end_ = false;
        continue;
      }
      if (block_end_ <= end && cursor_ + 4 > block_end_) {
        // Fewer bytes than an RDW left in the block: a record cut there.
        r.data = {};
        r.number = ++number_;
        r.offset = cursor_;
        r.problem = Problem::RdwPastBlock;
        r.expected = 0;
        r.left = 0;
        r.odd_rdw = false;
        cursor_ = block_end_;
        return true;
      }
    }

    // V, VB, VS, VBS: a record (segment) behind its RDW (descriptor).
    if (cursor_ + 4 > end) {
      if (!finished_) break;
      if (cursor_ >= end) {
        if (blocked && in_block_ && block_end_ > end && !reported_end_) {
          reported_end_ = true;
          const std::uint64_t n = number_;
          cursor_ = block_start_;
          Stop(r, Problem::BlockPastEnd, block_end_ - block_start_);
          r.number = n;
          r.left = 0;
          return true;
        }
        return false;
      }
      return Stop(r, Problem::RdwCut, 0);
    }
    const std::uint8_t* h = Bytes(cursor_, 4);
    const bool big = o_.rdw == ByteOrder::Big;
    const std::uint32_t raw = big ? std::uint32_t(h[0]) << 8 | h[1] : std::uint32_t(h[3]) << 8 | h[2];
    // Bytes 2-3 as the big-endian form has them: the word's low half.
    const std::uint8_t b2 = big ? h[2] : h[1], b3 = big ? h[3] : h[0];
    if (raw == 0) return Stop(r, Problem::RdwZero, 0);
    const std::int64_t adjusted = std::int64_t(raw) + o_.rdw_adjust;
    if (adjusted < 4) {
      return Stop(r, Problem::RdwTooShort, static_cast<std::uint64_t>(std::max<std::int64_t>(adjusted, 0)));
    }
    if (vs && (b2 > 3 || b3 != 0)) return Stop(r, Problem::SegmentCode, std::uint32_t(b2) << 8 | b3);
    code_ = b2;
    code_read_ = true;
    // V, VB: a segment code is a spanned file read as V; other bytes there are only marked.
    auto mark = [&](Record& x) {
      if (vs || (b2 == 0 && b3 == 0)) return true;
      if (b2 >= 1 && b2 <= 3 && b3 == 0) {
        if (x.problem == Problem::None) x.problem = Problem::SpannedInV;
      } else {
        x.odd_rdw = true;
      }
      return true;
    };
    const std::uint64_t len = static_cast<std::uint64_t>(adjusted);
    if (blocked && block_end_ <= end && cursor_ + len > block_end_) {
      const std::uint64_t start = cursor_;
      Whole(r, start, start + 4, block_end_ - start - 4, block_end_);
      r.problem = Problem::RdwPastBlock;
      r.expected = len - 4;
      return mark(r);
    }
    if (cursor_ + len <= end) {
      Whole(r, cursor_, cursor_ + 4, len - 4, cursor_ + len);
      return mark(r);
    }
    if (!finished_) break;
    const std::uint64_t start = cursor_;
    Whole(r, start, start + 4, end - start - 4, end);
    r.problem = Problem::RdwPastEnd;
    r.expected = len - 4;
    reported_end_ = true;  // the cut block is told by its record
    return mark(r);
  }
  return NeedMore();
}

// A line's end is searched for no further than the longest line a record
// may take, so a file with no line ends is never held whole.
bool Framer::NextLine(Record& r) {
  const std::uint64_t end = Usable();
  const std::uint64_t length = o_.record_length;
  const std::uint64_t limit = o_.start_offset + length + o_.end_offset + 1;  // a CR included
  for (;;) {
    if (skip_line_) {
      const std::uint64_t q = FindLf(cursor_, end);
      if (q == end) {
        cursor_ = end;
        if (finished_) {
          skip_line_ = false;
          return false;
        }
        break;
      }
      cursor_ = q + 1;
      skip_line_ = false;
    }
    if (cursor_ >= end) {
      if (finished_) return false;
      break;
    }
    const std::uint64_t to = std::min(end, cursor_ + limit + 1);
    const std::uint64_t q = FindLf(cursor_, to);
    std::uint64_t n, next;  // the line without its line end; where the next one starts
    if (q < to) {
      n = q - cursor_;
      next = q + 1;
    } else if (to - cursor_ > limit) {  // no line end in reach: too long
      const std::uint64_t start = cursor_;
      Whole(r, start, start + o_.start_offset, length, start + o_.start_offset + length);
      r.problem = Problem::LineTooLong;
      skip_line_ = true;
      return true;
    } else if (finished_) {
      n = to - cursor_;  // the last line, without its line end
      next = to;
    } else {
      break;
    }
    const std::uint8_t* p = Bytes(cursor_, n);
    if (q < to && n > 0 && p[n - 1] == '\r') --n;  // CR LF
    const std::uint64_t skip = std::min<std::uint64_t>(o_.start_offset, n);
    p += skip;
    n -= skip;
    n -= std::min<std::uint64_t>(o_.end_offset, n);
    const std::uint64_t start = cursor_;
    r.number = ++number_;
    r.offset = start;
    r.problem = Problem::None;
    r.expected = length;
    r.left = 0;
    r.odd_rdw = false;
    cursor_ = next;
    if (n > length) {
      r.data = {p, static_cast<std::size_t>(length)};
      r.problem = Problem::LineTooLong;
    } else if (n < length) {
      line_.assign(p, p + n);
      line_.resize(static_cast<std::size_t>(length), o_.pad);
      r.data = line_;
    } else {
      r.data = {p, static_cast<std::size_t>(n)};
    }
    return true;
  }
  return NeedMore();
}

// VS, VBS: the number of the record a problem is told with: a stop is told as
// the record after the last (a block cut at the end: as the last); the
// others are records of their own.
std::uint64_t Framer::NumberFor(Problem p) {
  if (!Stops(p)) return ++records_;
  return p == Problem::BlockPastEnd ? records_ : records_ + 1;
}

bool Framer::Span(Record& r, Problem p, std::uint64_t missing) {
  out_.swap(span_);
  span_.clear();
  span_open_ = false;
  r = {};
  r.number = ++records_;
  r.offset = span_at_;
  r.problem = p;
  if (p == Problem::SpannedTooLong) {
    out_.clear();
  } else {
    r.data = out_;
    r.expected = out_.size() + missing;
  }
  Cut(r);
  return true;
}

// Segments are read as records by NextUnit; a whole one is handed out where
// it lies, the others are gathered in span_.
bool Framer::NextSpanned(Record& r) {
  for (;;) {
    Record u;
    if (!NextUnit(u)) {
      if (finished_ && span_open_ && !stopped_) return Span(r, Problem::SpannedCut);
      return false;
    }
    if (Stops(u.problem)) {
      u.number = NumberFor(u.problem);
      if (span_open_) {
        Hold(u);
        return Span(r, Problem::SpannedCut);
      }
      r = u;
      return true;
    }
    const bool cut = u.problem != Problem::None;  // RdwPastEnd, RdwPastBlock
    auto alone = [&] {  // u is a record of its own, after the open one (cut there) if any
      if (span_open_) {
        Hold(u);
        return Span(r, Problem::SpannedCut);
      }
      r = u;
      r.number = ++records_;
      Cut(r);
      return true;
    };
    if (!code_read_) return alone();  // a block's last bytes, too few for a descriptor
    if (span_skip_) {
      if (code_ == 3) continue;
      span_skip_ = false;
      if (code_ == 2) continue;
    }
    if (code_ == 0 || (code_ == 1 && cut)) return alone();
    if (code_ == 1) {
      const bool was_open = span_open_;
      if (was_open) Span(r, Problem::SpannedCut);
      span_.assign(u.data.begin(), u.data.end());
      span_at_ = u.offset;
      span_open_ = true;
      if (was_open) return true;
      continue;
    }
    // A middle or last segment.
    if (!span_open_) {
      r = {};
      r.number = ++records_;
      r.offset = u.offset;
      r.problem = Problem::SegmentOrphan;
      return true;
    }
    if (span_.size() + u.data.size() > kMaxRecord) {
      span_skip_ = code_ == 3 && !cut;
      return Span(r, Problem::SpannedTooLong);
    }
    span_.insert(span_.end(), u.data.begin(), u.data.end());
    if (cut) return Span(r, u.problem, u.expected - u.data.size());
    if (code_ == 2) return Span(r, Problem::None);
  }
}

}  // namespace trolvane::records
