// The framing, compression and kinds of record of a reading call.

#include "structure.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <utility>

#include "trolvane/choices.h"
#include "trolvane/copybook_run.h"

namespace trolvane::python {

namespace cb = trolvane::copybook;

namespace {

// A library message that names the command's options (" --segment-field")
// with their keyword arguments' names (segment_field) in their place.
std::string Keywords(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An option starts the text or follows a space, and has a lowercase letter after its dashes.
    // So "give --segment-field" becomes "give segment_field", while "a--b" and a lone "--" stay as
    // they are.
    if (text.compare(i, 2, "--") != 0 || (i > 0 && text[i - 1] != ' ') || i + 2 >= text.size() ||
        text[i + 2] < 'a' || text[i + 2] > 'z') {
      out += text[i];
      continue;
    }
    for (i += 2; i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == '-'); ++i)
      out += text[i] == '-' ? '_' : text[i];
    // The inner loop stops one past the name and the outer loop adds one more. In "--segment: x"
    // it stops at the colon, and without this step back the colon would be lost.
    --i;
  }
  return out;
}

}  // namespace

// The framing is a copy that is filled in step by step: first the keyword arguments, then
// CompleteFraming, then the segments, which may lengthen the record. It moves into the result at
// the end, so a ValueError on the way leaves nothing half made with the caller.
std::unique_ptr<Structure> MakeStructure(const py::dict& s, records::Options framing, bool record_length_set,
                                         std::shared_ptr<const cb::Layout> layout,
                                         std::shared_ptr<const cb::Decoder> dec, const cb::DecodeOptions& options,
                                         const std::string& text, const cb::ParseOptions& parse) {
  auto st = std::make_unique<Structure>();
  st->decoder = dec;
  // A key whose value is None counts as absent, so the defaults stay in place for it.
  const auto has = [&s](const char* key) { return s.contains(key) && !s[key].is_none(); };

  if (has("compression")) {
    const std::string v = py::cast<std::string>(s["compression"]);
    const auto* c = choices::Find(choices::kCompression, v);
    if (!c) RaiseValueError("compression must be one of " + choices::List(choices::kCompression) + ", not '" + v + "'");
    // Choices other than Auto turn detection off; without the key, detect keeps its default of
    // true.
    st->detect = c->value == choices::CompressionMode::Auto;
  }

  run::FramingRequest q;
  q.record_length_set = record_length_set;
  if (has("record_length_field")) q.length_field = py::cast<std::string>(s["record_length_field"]);
  q.codepage = options.codepage;
  if (has("record_length_adjust")) framing.length_field.adjust = py::cast<std::int64_t>(s["record_length_adjust"]);
  if (has("record_start_offset")) framing.start_offset = py::cast<std::uint32_t>(s["record_start_offset"]);
  if (has("record_end_offset")) framing.end_offset = py::cast<std::uint32_t>(s["record_end_offset"]);
  // The length field's adjustment and the start and end offsets are set before this call, so that
  // the framing is completed with them in place.
  const run::FramingError fe = run::CompleteFraming(framing, *layout, q);
  switch (fe.option) {
    case run::FramingError::Option::None: break;
    case run::FramingError::Option::RecordLength: RaiseValueError(Keywords(fe.text) + ": give record_length");
    case run::FramingError::Option::LengthField: RaiseValueError("record_length_field " + Keywords(fe.text));
    case run::FramingError::Option::RecordFormat: RaiseValueError("record_format L reads lines of text, and " + Keywords(fe.text));
  }
  // The lambda holds its own shared_ptr to the decoder, so length_of stays usable for as long as
  // the framing is kept, even after this call's arguments are gone.
  if (has("variable_occurs") && py::cast<bool>(s["variable_occurs"]))
    framing.length_of = [dec](std::span<const std::uint8_t> head) { return dec->RecordLength(head); };

  if (has("segment_field")) {
    // This is a reference into the result: the request filled in here stays with the Structure,
    // and TreeShape::Make below reads the same one.
    run::SegmentRequest& r = st->request;
    r.field = py::cast<std::string>(s["segment_field"]);
    if (has("segment")) r.segments = py::cast<std::vector<std::pair<std::string, std::string>>>(s["segment"]);
    if (has("segment_only")) r.only = py::cast<std::vector<std::string>>(s["segment_only"]);
    r.text = text;
    r.parse = parse;
    run::SegmentError e;
    st->segments = run::Segments::Make(layout, options, r, e);
    using W = run::SegmentError::Option;
    // The errors come back in e, not as exceptions, so all three are tested before st->segments is
    // dereferenced.
    if (e.option == W::Field) RaiseValueError("segment_field " + Keywords(e.text));
    if (e.option == W::Segment) RaiseValueError("segment " + Keywords(e.text));
    if (e.option == W::Only) RaiseValueError("segment_only: " + Keywords(e.text));
    // Column names of the segments' own mean that 01 records serve as kinds. These options were
    // given for a single layout and cannot be applied to several.
    if (!st->segments->column_names().empty() &&
        (!options.as_text.empty() || !options.only.empty() || !options.group_text.empty()))
      RaiseValueError("as_text, columns and group_text name the fields of one 01 record, not of the several "
                      "that segment reads by");
    // 01 records as kinds: F records are the longest one's length.
    if ((framing.format == records::Format::F || framing.format == records::Format::L) && !record_length_set &&
        q.length_field.empty())
      framing.record_length = std::max(framing.record_length, st->segments->record_length());
    // The tree is built from the segments made above, so segment_parent is looked at only when
    // segment_field is given.
    if (has("segment_parent")) {
      const auto parents = py::cast<std::vector<std::pair<std::string, std::string>>>(s["segment_parent"]);
      st->tree = run::TreeShape::Make(*st->segments, r, parents, e);
      if (!st->tree) RaiseValueError("segment_parent " + Keywords(e.text));
    }
  }

  // The columns of the kinds are put one after another in the order of kinds().
  // Reading::first_column counts into this list, so with kinds of 3 and 5 columns the second would
  // start at 3. A change of order here would pair values with the wrong columns.
  if (st->segments && !st->segments->column_names().empty()) {
    for (const run::Segments::Kind* k : st->segments->kinds())
      if (k != st->segments->shared())
        for (const cb::Column& c : k->decoder->columns()) st->columns.push_back(c);
    st->names = st->segments->column_names();
  } else {
    st->columns = dec->columns();
    // The names are taken from the columns one by one, so the same index fits both lists.
    for (const cb::Column& c : st->columns) st->names.push_back(c.name);
  }
  // This comes last because the segment branch may still have raised record_length.
  st->framing = std::move(framing);
  return st;
}

// Only the first three entries come from counts; the orphans and invalid_name are passed through
// as the caller gathered them. The keys are what the Python side looks up, so a renamed key must
// change there too.
py::dict SegmentReport(const run::SegmentCounts& counts, std::uint64_t orphans, py::list orphans_told,
                       py::object invalid_name) {
  py::dict r;
  py::list unknown;
  // Each value goes through Text to become a str, paired with its number of records.
  for (const auto& [value, n] : counts.unknown) unknown.append(py::make_tuple(Text(value), n));
  r["unknown"] = unknown;
  r["unknown_other"] = counts.unknown_other;
  r["no_value"] = counts.invalid;
  r["orphans"] = orphans;
  r["orphans_told"] = orphans_told;
  r["invalid_name"] = invalid_name;
  return r;
}

}  // namespace trolvane::python
