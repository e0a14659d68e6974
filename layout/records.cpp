// Record framing: see records.h.
//
// Positions are offsets in the whole stream. carry_ holds the stream bytes
// just before the current block that are not handed out yet (a record cut by
// the block boundary, the footer held back); a record that straddles the two
// is completed by moving the block's first bytes into carry_, so every record
// handed out is one contiguous range.
#include "trolvane/records.h"

#include <algorithm>

namespace trolvane::records {

const char* Describe(Problem p) {
  switch (p) {
    case Problem::None: return "no problem";
    case Problem::ShortRecord: return "the input ends inside the record";
    case Problem::RdwPastEnd: return "the RDW's length runs past the end of the input";
    case Problem::RdwPastBlock: return "the RDW's length runs past the end of its block";
    case Problem::RdwZero: return "the RDW's length is 0";
    case Problem::RdwTooShort: return "the RDW's length is below 4";
    case Problem::RdwCut: return "the input ends inside an RDW";
    case Problem::BdwTooShort: return "the BDW's length is below 4";
    case Problem::BdwCut: return "the input ends inside a BDW";
    case Problem::BlockPastEnd: return "the input ends before the end of the block";
    case Problem::HeaderCut: return "the input is shorter than the header and footer to skip";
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

// A problem that stops the framing is kept and handed out once the input has
// ended, when the bytes left after it are known.
bool Framer::Stop(Record& r, Problem p, std::uint64_t expected) {
  stop_ = {};
  stop_.number = number_ + 1;
  stop_.offset = cursor_;
  stop_.problem = p;
  stop_.expected = expected;
  stopped_ = true;
  return Next(r);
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
  cursor_ = next;
  return true;
}

bool Framer::Next(Record& r) {
  if (stopped_) {
    carry_.clear();
    block_ = {};
    if (!finished_ || stop_.problem == Problem::None) return false;
    r = stop_;
    const std::uint64_t end = Usable();
    r.left = end > r.offset ? end - r.offset : 0;
    stop_.problem = Problem::None;
    return true;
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
  const std::uint64_t end = Usable();
  if (cursor_ >= o_.skip_header) {
    for (;;) {
      if (o_.format == Format::F) {
        std::uint64_t len = o_.record_length;
        if (o_.length_of) {
          if (cursor_ + len > end && !finished_) break;
          if (cursor_ >= end) return false;
          const std::uint64_t have = std::min(len, end - cursor_);
          len = std::min(len, o_.length_of({Bytes(cursor_, have), static_cast<std::size_t>(have)}));
        }
        if (cursor_ + len <= end) return Whole(r, cursor_, cursor_, len, cursor_ + len);
        if (!finished_) break;
        if (cursor_ >= end) return false;
        Whole(r, cursor_, cursor_, end - cursor_, end);
        r.problem = Problem::ShortRecord;
        r.expected = len;
        return true;
      }

      if (o_.format == Format::VB) {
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
          cursor_ = block_end_;
          return true;
        }
      }

      // V, VB: a record behind its RDW.
      if (cursor_ + 4 > end) {
        if (!finished_) break;
        if (cursor_ >= end) {
          if (o_.format == Format::VB && in_block_ && block_end_ > end && !reported_end_) {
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
      const std::uint32_t raw = o_.rdw == ByteOrder::Big ? std::uint32_t(h[0]) << 8 | h[1]
                                                         : std::uint32_t(h[3]) << 8 | h[2];
      if (raw == 0) return Stop(r, Problem::RdwZero, 0);
      const std::int64_t adjusted = std::int64_t(raw) + o_.rdw_adjust;
      if (adjusted < 4) {
        return Stop(r, Problem::RdwTooShort, static_cast<std::uint64_t>(std::max<std::int64_t>(adjusted, 0)));
      }
      const std::uint64_t len = static_cast<std::uint64_t>(adjusted);
      const bool blocked = o_.format == Format::VB;
      if (blocked && block_end_ <= end && cursor_ + len > block_end_) {
        const std::uint64_t start = cursor_;
        Whole(r, start, start + 4, block_end_ - start - 4, block_end_);
        r.problem = Problem::RdwPastBlock;
        r.expected = len - 4;
        return true;
      }
      if (cursor_ + len <= end) return Whole(r, cursor_, cursor_ + 4, len - 4, cursor_ + len);
      if (!finished_) break;
      const std::uint64_t start = cursor_;
      Whole(r, start, start + 4, end - start - 4, end);
      r.problem = Problem::RdwPastEnd;
      r.expected = len - 4;
      reported_end_ = true;  // the cut block is told by its record
      return true;
    }
  } else if (finished_) {
    return false;  // unreachable: a cut header is caught above
  }

  // More input needed: keep what is not handed out, drop the rest.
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

}  // namespace trolvane::records
