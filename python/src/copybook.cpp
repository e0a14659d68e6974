// The bindings of trolvane._core.Layout, a parsed copybook, and of its
// decoding: one record or a stream of them into dicts, a stream into columns
// for pandas.

#include "copybook.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "columns.h"
#include "common.h"
#include "dicts.h"
#include "invalid.h"
#include "options.h"
#include "stream.h"
#include "structure.h"
#include "trolvane/compressed.h"
#include "trolvane/trees.h"
#include "trolvane/copybook.h"
#include "trolvane/copybook_run.h"
#include "trolvane/records.h"
#include "trolvane/values.h"

namespace trolvane::python {
namespace {

namespace cb = trolvane::copybook;

// Records from this size on are decoded without the GIL (their events kept,
// then built into dicts with it); smaller ones go straight into dicts, as
// taking the GIL back would cost about what it frees.
constexpr std::size_t kReleaseFrom = 4096;
// read(): the events of the records decoded at a time without the GIL.
constexpr std::size_t kLogBytes = 1024 * 1024;

const char* KindName(cb::Kind k) {
  switch (k) {
    case cb::Kind::Group: return "group";
    case cb::Kind::Text: return "text";
    case cb::Kind::National: return "national";
    case cb::Kind::Zoned: return "zoned";
    case cb::Kind::Packed: return "packed";
    case cb::Kind::Binary: return "binary";
    case cb::Kind::Float: return "float";
  }
  return "?";
}

// ---- the parsed copybook ----

class PyLayout {
 public:
  PyLayout(const std::string& text, const std::optional<std::string>& record, const std::string& source_format,
           const std::string& binary_size, const std::string& sync_align,
           const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::uint32_t>>>>& occurs_map,
           const std::string& default_name) {
    const cb::ParseOptions o = MakeParseOptions(record, source_format, binary_size, sync_align, occurs_map, default_name);
    cb::Error err;
    layout_ = cb::Layout::Parse(text, o, err);
    text_ = text;
    parse_ = o;
    if (!layout_) {
      py::object cls = ErrorClass("CopybookError");
      PyErr_SetObject(cls.ptr(), py::make_tuple(Text(err.message), err.line, err.column).ptr());
      throw py::error_already_set();
    }
  }

  std::uint32_t record_length() const { return layout_->record_length(); }
  py::str describe() const { return Text(layout_->Describe()); }

  // (message, line, column) of each warning Parse gave.
  py::list warnings() const {
    py::list out;
    for (const cb::Warning& w : layout_->warnings()) out.append(py::make_tuple(Text(w.message), w.line, w.column));
    return out;
  }

  py::list columns(bool fillers, const std::string& names) const {
    cb::DecodeOptions o;
    ApplyControls(*layout_, o, names, std::nullopt, std::nullopt);
    py::list out;
    for (const cb::Column& c : layout_->Columns(fillers))
      out.append(py::make_tuple(Text(cb::NameAs(c.name, o.names)), Text(c.path), c.offset, c.length,
                                KindName(c.kind), c.digits, c.scale, c.is_signed, c.filler));
    return out;
  }

  // The decoding options of the keyword arguments (more: those after
  // fillers, see ApplyMore); a code_page file's page is made once (by its
  // text) and kept with the layout.
  cb::DecodeOptions Options(const std::string& encoding, const std::string& float_format, const std::string& trim,
                            bool fillers, const py::dict& more) {
    cb::DecodeOptions o = MakeDecodeOptions(encoding, float_format, trim, fillers);
    ApplyMore(o, more);
    if (more.contains("group_text")) {
      o.group_text = py::cast<std::vector<std::string>>(more["group_text"]);
      if (const std::string why = cb::GroupTextProblem(*layout_, o.group_text); !why.empty())
        RaiseValueError("group_text: " + why);
    }
    if (more.contains("code_page")) {
      const std::string text = py::cast<std::string>(py::bytes(more["code_page"]));
      const std::string name = py::cast<std::string>(more["code_page_name"]);
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pages_.find(text);
      if (it == pages_.end()) {
        auto page = std::make_unique<OwnPage>();
        page->name = name;
        values::CodePageError err;
        if (!values::ParseCodePage(text, page->name.c_str(), page->page, err))
          RaiseValueError(name + (err.line ? ":" + std::to_string(err.line) : std::string()) + ": " + err.what);
        it = pages_.emplace(text, std::move(page)).first;
      }
      o.codepage = &it->second->page;
    }
    return o;
  }

  // A decoder for these options, made once and shared.
  struct Decoding {
    std::shared_ptr<const cb::Decoder> decoder;
    DictKeys keys;
  };
  Decoding& Get(const cb::DecodeOptions& o) {
    const auto key = std::make_tuple(o.codepage, static_cast<int>(o.float_format), static_cast<int>(o.trim), o.fillers,
                                     static_cast<int>(o.names), o.as_text, o.only, static_cast<int>(o.edited),
                                     static_cast<int>(o.decimal_point), static_cast<int>(o.numbers),
                                     static_cast<int>(o.controls), static_cast<int>(o.comp5), o.group_text);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = decoders_.find(key);
    if (it == decoders_.end()) {
      auto d = std::make_unique<Decoding>();
      d->decoder = std::make_shared<const cb::Decoder>(layout_, o);
      it = decoders_.emplace(key, std::move(d)).first;
    }
    return *it->second;
  }

  // (the record as a dict, the invalid data found: see InvalidSeen::Tuple)
  py::tuple decode(const py::object& record, const std::string& encoding, const std::string& float_format,
                   const std::string& trim, bool fillers, const std::string& names,
                   const std::optional<std::vector<std::string>>& as_text, const py::dict& more) {
    cb::DecodeOptions o = Options(encoding, float_format, trim, fillers, more);
    ApplyControls(*layout_, o, names, as_text, std::nullopt);
    Decoding& d = Get(o);
    const BytesView view(record);
    DictBuilder b(d.decoder->columns(), d.keys);
    b.Start();
    cb::RecordReport report;
    if (view.bytes().size() < kReleaseFrom) {
      report = d.decoder->Visit(view.bytes(), b);
    } else {
      EventLog log;
      {
        py::gil_scoped_release nogil;
        log.BeginRecord();
        report = d.decoder->Visit(view.bytes(), log);
      }
      log.Replay(0, b);
    }
    InvalidSeen seen;
    seen.Add(report, 1);
    py::object value = b.Take();
    return py::make_tuple(value, seen.Tuple(*d.decoder));
  }

  // The framing, compression and kinds of record of a reading call (see
  // MakeStructure), for decoding options o.
  std::unique_ptr<Structure> Structured(const cb::DecodeOptions& o, const std::string& record_format,
                                        std::optional<std::uint32_t> record_length, const std::string& rdw,
                                        std::int32_t rdw_adjust, std::uint64_t skip_header,
                                        std::uint64_t skip_footer, const py::dict& structure) {
    Decoding& d = Get(o);
    const records::Options fo = MakeFrameOptions(record_format, record_length, rdw, rdw_adjust, skip_header,
                                                 skip_footer, layout_->record_length());
    return MakeStructure(structure, fo, record_length.has_value(), layout_, d.decoder, o, text_, parse_);
  }

  // The columns of every record of inputs, for pandas (see ReadColumns);
  // for inputs None, of no records, without reading (the options checked
  // alike). nrows: at most that many records, none read past them;
  // by_kind: a frame per kind of record.
  py::tuple read_columns(py::object inputs, bool raise, const std::string& decimals,
                         const std::string& encoding, const std::string& float_format, const std::string& trim,
                         bool fillers, const std::string& record_format,
                         std::optional<std::uint32_t> record_length, const std::string& rdw,
                         std::int32_t rdw_adjust, std::uint64_t skip_header, std::uint64_t skip_footer,
                         std::optional<std::uint64_t> limit, std::uint64_t first_record,
                         std::uint64_t first_offset, std::uint64_t size_hint, unsigned threads,
                         const std::string& names, const std::optional<std::vector<std::string>>& as_text,
                         const std::optional<std::vector<std::string>>& only, std::optional<std::uint64_t> nrows,
                         const py::dict& more, const py::dict& structure, bool by_kind) {
    cb::DecodeOptions o = Options(encoding, float_format, trim, fillers, more);
    ApplyControls(*layout_, o, names, as_text, only);
    const std::unique_ptr<Structure> st =
        Structured(o, record_format, record_length, rdw, rdw_adjust, skip_header, skip_footer, structure);
    const Frames frames = by_kind ? Frames::ByKind : Frames::Wide;
    const Decimals how = decimals == "float" ? Decimals::Float : decimals == "scaled" ? Decimals::Scaled : Decimals::Decimal;
    if (inputs.is_none()) return NoColumns(*st, how, frames);
    // size_hint: the bytes expected (the file's size), to size the columns once.
    const records::Options& fo = st->framing;
    const std::uint64_t expect = std::min(size_hint, limit.value_or(size_hint));
    const std::uint64_t most = nrows.value_or(std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t step = std::uint64_t(fo.record_length) + fo.start_offset + fo.end_offset;
    const std::size_t rows = fo.format == records::Format::F && step != 0
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(expect / step + 1, most))
                                 : 0;
    return ReadColumns(*st, how, frames, py::reinterpret_borrow<py::iterable>(inputs),
                       {raise, limit, first_record, first_offset}, rows, threads, most);
  }

  // The bytes each record takes in a fixed-length file that can be cut
  // anywhere between records (0 when its records do not all take the same:
  // another format, a length field, variable_occurs), for these options.
  std::uint64_t record_step(const std::string& encoding, const std::string& record_format,
                            std::optional<std::uint32_t> record_length, const py::dict& more,
                            const py::dict& structure) {
    cb::DecodeOptions o = Options(encoding, "hfp", "right", false, more);
    const std::unique_ptr<Structure> st = Structured(o, record_format, record_length, "big", 0, 0, 0, structure);
    const records::Options& fo = st->framing;
    if (fo.format != records::Format::F || fo.length_field.kind != records::LengthField::Kind::None || fo.length_of)
      return 0;
    return std::uint64_t(fo.record_length) + fo.start_offset + fo.end_offset;
  }

  std::shared_ptr<const cb::Layout> layout_;

 private:
  std::string text_;      // the copybook, and how it was parsed: segments of
  cb::ParseOptions parse_;  // 01 records lay out the others by them
  std::mutex mu_;
  struct OwnPage {
    std::string name;
    values::CodePage page;
  };
  // code_page files' pages, by their text; before decoders_, which point
  // to them, so that it outlives them.
  std::map<std::string, std::unique_ptr<OwnPage>> pages_;
  std::map<std::tuple<const values::CodePage*, int, int, bool, int, std::vector<std::uint32_t>, std::vector<std::uint32_t>,
                      int, int, int, int, int, std::vector<std::string>>,
           std::unique_ptr<Decoding>>
      decoders_;
};

// The first dict under key within v (a record's dict, its lists too), in
// the order its JSON line writes them, as the command finds its ITEM's
// object; null when there is none (borrowed).
PyObject* FindDict(PyObject* v, PyObject* key) {
  if (PyDict_Check(v)) {
    PyObject *k, *m;
    for (Py_ssize_t at = 0; PyDict_Next(v, &at, &k, &m);) {
      if (PyDict_Check(m)) {
        const int same = PyObject_RichCompareBool(k, key, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return m;
      }
      if (PyObject* f = FindDict(m, key)) return f;
    }
  } else if (PyList_Check(v)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
      if (PyObject* f = FindDict(PyList_GET_ITEM(v, i), key)) return f;
  }
  return nullptr;
}

// An iterator of dicts over the records of one or more files, each framed
// on its own. Records are framed and decoded without the GIL some at a time
// (their events kept), and built into dicts with it one a call; with a tree
// (segment_parent), a root's dict is handed out once its tree is whole.
class RecordIterator {
 public:
  // inputs: an iterator of (binary file, name) pairs, opened as they are
  // taken. raise_invalid: invalid field data raises InvalidDataError (name,
  // the record's number, the field); else it is counted.
  RecordIterator(std::shared_ptr<PyLayout> layout, std::unique_ptr<Structure> st, py::iterator inputs,
                 const InputPlace& place, bool raise_invalid)
      : layout_(std::move(layout)), st_(std::move(st)), inputs_(std::move(inputs)), place_(place),
        block_(new unsigned char[run::kBlock]), raise_invalid_(raise_invalid) {
    if (st_->tree) cursor_ = std::make_unique<run::TreeCursor>(*st_->tree);
  }
  ~RecordIterator() { EndInput(); }

  // The invalid data met so far (see InvalidSeen::Tuple).
  py::tuple invalid() const { return seen_.Tuple(st_->names); }
  std::uint64_t count() const { return count_; }
  // What the segments found (see ReadColumns).
  py::dict report() const {
    return SegmentReport(counts_, orphans_, orphans_told_, invalid_name_);
  }

  py::object Next() {
    for (;;) {
      if (!ready_.empty()) {
        py::object d = std::move(ready_.front());
        ready_.pop_front();
        return d;
      }
      if (next_ < log_.records()) {
        const Decoded& rec = decoded_[next_];
        if (rec.report.invalid != 0 && raise_invalid_) {
          ++next_;  // raised in its place: the next call goes on after it
          RaiseInvalid(rec);
        }
        if (rec.report.invalid != 0 && invalid_name_.is_none()) invalid_name_ = name_;
        copybook::RecordReport global = rec.report;  // its columns among the structure's
        for (std::uint32_t i = 0; i < global.named; ++i) global.first_invalid[i] += rec.reading.first_column;
        if (rec.report.invalid == 0 || invalid_name_.is(name_)) seen_.Add(global, rec.number);
        else seen_.fields += rec.report.invalid, ++seen_.records;  // (the first input's first is told)
        ++count_;
        Builder& b = BuilderOf(rec.reading);
        b.dicts.Start();
        log_.Replay(next_++, b.dicts);
        Place(rec, b.dicts.Take());
        continue;
      }
      log_.Clear();
      decoded_.clear();
      next_ = 0;
      if (!source_) {
        if (done_) throw py::stop_iteration();
        NextInput();
        continue;
      }
      if (held_) {
        // The malformed record that ended the last records: raised or
        // counted in its place, then decoded if there is a record.
        held_ = false;
        if (problems_->Check(malformed_)) {
          py::gil_scoped_release nogil;
          Decode(malformed_);
        }
      }
      Fill();
      if (log_.records() != 0 || held_) continue;
      if (finished_) {
        problems_->Warn();
        Flush();
        EndInput();
        continue;
      }
      Read();
    }
  }

 private:
  struct Decoded {
    std::uint64_t number;  // in the file
    std::uint64_t offset, size;
    Structure::Reading reading;
    cb::RecordReport report;
  };
  // The dicts of the records read by one decoder.
  struct Builder {
    explicit Builder(const cb::Decoder& d) : dicts(d.columns(), keys) {}
    DictKeys keys;
    DictBuilder dicts;
  };
  // A record of the open tree: its dict, where it goes in its parent's, and
  // the lists of its children, one per child kind.
  struct Node {
    py::object entry;
    std::vector<py::list> children;
  };

  // Takes the next input, or ends the records.
  void NextInput() {
    PyObject* item = PyIter_Next(inputs_.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      done_ = true;
      return;
    }
    const py::tuple pair = py::reinterpret_steal<py::tuple>(item);
    name_ = pair[1];
    source_ = std::make_unique<FileSource>(pair[0], place_.limit.value_or(std::numeric_limits<std::uint64_t>::max()));
    problems_ = std::make_unique<Problems>(name_, place_.raise, place_.first_record, place_.first_offset);
    framer_ = std::make_unique<records::Framer>(st_->framing);
    finished_ = held_ = false;
    // The first bytes tell a compressed stream, which is then read through a
    // decompressor (its thread reads the file); else they are records.
    std::string head;
    if (st_->detect && !place_.limit && place_.first_offset == 0) {
      head.resize(run::kSniffBytes);
      std::size_t got = 0;
      while (got < head.size()) {
        const std::size_t n = source_->ReadSome(reinterpret_cast<unsigned char*>(head.data()) + got, head.size() - got);
        if (n == 0) break;
        got += n;
      }
      head.resize(got);
    }
    if (run::Sniff({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}) != run::Compression::None) {
      head_source_ = std::make_unique<HeadSource>(std::move(head), *source_);
      decompressed_ = std::make_unique<run::DecompressingSource>(*head_source_, true);
      return;
    }
    head_ = std::move(head);
    if (!head_.empty()) framer_->Feed({reinterpret_cast<const std::uint8_t*>(head_.data()), head_.size()});
  }

  // The next bytes of the input into the framer: one read at a time, so
  // that records come as soon as the file gives them; a compressed one a
  // block at a time, without the GIL.
  void Read() {
    std::size_t n;
    if (decompressed_) {
      std::ptrdiff_t got;
      {
        py::gil_scoped_release nogil;
        got = decompressed_->ReadFull(block_.get(), run::kBlock);
      }
      if (got < 0) {
        source_->Rethrow();
        const std::string why = decompressed_->problem();
        PyErr_SetObject(PyExc_OSError, problems_->CannotRead(why.empty() ? "a read failed" : why).ptr());
        throw py::error_already_set();
      }
      n = static_cast<std::size_t>(got);
    } else {
      n = source_->ReadSome(block_.get(), run::kBlock);
    }
    if (n == 0) {
      framer_->Finish();
      finished_ = true;
    } else {
      framer_->Feed({block_.get(), n});
    }
  }

  // Lets go of the input (its decompressor's thread ends without the GIL,
  // which its reads take).
  void EndInput() {
    if (decompressed_) {
      source_->Stop();
      py::gil_scoped_release nogil;
      decompressed_.reset();
    }
    head_source_.reset();
    framer_.reset();
    problems_.reset();
    source_.reset();
    if (cursor_) cursor_->Clear();
  }

  // Frames and decodes the next records of what was read, without the GIL,
  // until their events pass kLogBytes, the framer needs more input, or a
  // record is malformed (held: its bytes stay valid until the framer is
  // called again).
  void Fill() {
    py::gil_scoped_release nogil;
    records::Record r;
    while (log_.bytes() < kLogBytes && framer_->Next(r)) {
      if (r.odd_rdw) problems_->NoteOddRdw(r);
      if (r.problem != records::Problem::None) {
        malformed_ = r;
        held_ = true;
        return;
      }
      Decode(r);
    }
  }

  // Keeps a record's events and report (no GIL needed).
  void Decode(const records::Record& r) {
    Structure::Reading reading;
    if (!st_->Choose(r.data, counts_, reading)) return;  // left out by segment_only
    log_.BeginRecord();
    decoded_.push_back({place_.first_record - 1 + r.number, place_.first_offset + r.offset, r.data.size(), reading,
                        reading.decoder->Visit(r.data, log_)});
  }

  Builder& BuilderOf(const Structure::Reading& r) {
    auto& b = builders_[r.decoder];
    if (!b) b = std::make_unique<Builder>(*r.decoder);
    return *b;
  }

  // Hands out a record's dict, or puts it in the open tree.
  void Place(const Decoded& rec, py::object d) {
    if (!cursor_) {
      ready_.push_back(std::move(d));
      return;
    }
    const int slot = st_->tree->SlotOf(rec.reading.kind);
    std::uint64_t parent = run::TreeCursor::kNoNode;
    const run::TreeCursor::Place place = cursor_->Find(slot, parent);
    using P = run::TreeCursor::Place;
    if (place == P::Orphan) {
      const auto& slots = st_->tree->slots();
      const auto& s = slots[static_cast<std::size_t>(slot)];
      if (orphans_told_.size() < kToldOrphans)
        orphans_told_.append(py::make_tuple(name_, rec.number, rec.offset, Text(s.kind->item),
                                            Text(slots[static_cast<std::size_t>(s.parent)].kind->item)));
      ++orphans_;
      return;
    }
    if (place != P::Child) Flush();
    if (place == P::Alone) {
      ready_.push_back(std::move(d));
      return;
    }
    tree_bytes_ = place == P::Root ? rec.size : tree_bytes_ + rec.size;
    if (place == P::Root) root_ = {rec.number, rec.offset};
    if (tree_bytes_ > run::kMaxTree)
      RaiseValueError(std::string(py::bytes(name_.attr("encode")("utf-8", "surrogateescape"))) +
                      ": the tree of record " + std::to_string(root_.first) + " at byte " +
                      std::to_string(root_.second) + " holds more than 64 MiB of records");
    // The record's object (a child's entry in its parent) is its dict's one
    // value; its ITEM's object holds the children's lists, beside its fields.
    const py::dict outer = py::reinterpret_borrow<py::dict>(d);
    py::object entry = py::reinterpret_borrow<py::object>(outer.begin()->second);
    py::object item = entry;
    const run::Segments::Kind& k = *rec.reading.kind;
    if (!k.record)
      if (PyObject* found = FindDict(entry.ptr(), Text(k.key).ptr())) item = py::reinterpret_borrow<py::object>(found);
    Node node{entry, {}};
    const auto& s = st_->tree->slots()[static_cast<std::size_t>(slot)];
    for (int c : s.children) {
      py::list l;
      if (py::isinstance<py::dict>(item)) item[Text(st_->tree->slots()[static_cast<std::size_t>(c)].kind->item)] = l;
      node.children.push_back(l);
    }
    if (place == P::Root) {
      tree_ = std::move(d);
    } else {
      Node& p = nodes_[static_cast<std::size_t>(parent)];
      p.children[s.in_parent].append(entry);
    }
    nodes_.push_back(std::move(node));
    cursor_->Open(slot, nodes_.size() - 1, place);
  }

  // The open tree, whole: handed out.
  void Flush() {
    if (tree_) ready_.push_back(std::move(tree_));
    tree_ = py::object();
    nodes_.clear();
    if (cursor_) cursor_->Clear();
  }

  [[noreturn]] void RaiseInvalid(const Decoded& rec) const {
    const cb::RecordReport& rep = rec.report;
    const std::size_t column = rep.first_invalid[0] + rec.reading.first_column;
    const std::string field = rep.named && column < st_->names.size() ? st_->names[column] : "?";
    // The name's UTF-8, lone surrogates as the bytes they stand for, as in
    // Problems' messages.
    const std::string name = py::bytes(name_.attr("encode")("utf-8", "surrogateescape"));
    const py::str message = Text(name + ": record " + std::to_string(rec.number) + ": " + field + " holds invalid data");
    const py::object cls = ErrorClass("InvalidDataError");
    PyErr_SetObject(cls.ptr(), py::make_tuple(message, name_, rec.number, Text(field)).ptr());
    throw py::error_already_set();
  }

  static constexpr std::size_t kToldOrphans = 10;
  std::shared_ptr<PyLayout> layout_;
  std::unique_ptr<Structure> st_;
  py::iterator inputs_;
  InputPlace place_;
  // The input being read.
  py::str name_;
  std::unique_ptr<FileSource> source_;
  std::unique_ptr<HeadSource> head_source_;
  std::unique_ptr<run::DecompressingSource> decompressed_;
  std::unique_ptr<Problems> problems_;
  std::unique_ptr<records::Framer> framer_;
  std::string head_;  // its first bytes, fed to the framer
  std::unique_ptr<unsigned char[]> block_;
  std::map<const cb::Decoder*, std::unique_ptr<Builder>> builders_;
  EventLog log_;
  std::vector<Decoded> decoded_;  // per record of log_
  std::size_t next_ = 0;  // the next record of log_ to hand out
  std::deque<py::object> ready_;  // dicts to hand out
  bool raise_invalid_;
  InvalidSeen seen_;
  py::object invalid_name_ = py::none();
  run::SegmentCounts counts_;
  std::uint64_t count_ = 0;  // records handed out
  records::Record malformed_;
  bool held_ = false;
  bool finished_ = false;
  bool done_ = false;
  // The open tree: its root's dict, its records, and their bytes.
  std::unique_ptr<run::TreeCursor> cursor_;
  py::object tree_;
  std::vector<Node> nodes_;
  std::uint64_t tree_bytes_ = 0;
  std::pair<std::uint64_t, std::uint64_t> root_{0, 0};
  std::uint64_t orphans_ = 0;
  py::list orphans_told_;
};

}  // namespace

void BindCopybook(py::module_& m) {
  py::class_<PyLayout, std::shared_ptr<PyLayout>>(m, "Layout")
      .def(py::init<const std::string&, const std::optional<std::string>&, const std::string&, const std::string&,
                    const std::string&,
                    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::uint32_t>>>>&,
                    const std::string&>(),
           py::arg("text"), py::arg("record"), py::arg("source_format"), py::arg("binary_size"),
           py::arg("sync_align"), py::arg("occurs_map"), py::arg("default_name"))
      .def_property_readonly("record_length", &PyLayout::record_length)
      .def("describe", &PyLayout::describe)
      .def("warnings", &PyLayout::warnings)
      .def("columns", &PyLayout::columns, py::arg("fillers"), py::arg("names") = "cobol")
      .def("decode", &PyLayout::decode, py::arg("record"), py::arg("encoding"), py::arg("float"),
           py::arg("trim"), py::arg("fillers"), py::arg("names") = "cobol", py::arg("as_text") = py::none(),
           py::arg("more") = py::dict())
      .def("read_columns", &PyLayout::read_columns, py::arg("inputs"), py::arg("raise_errors"),
           py::arg("decimals"), py::arg("encoding"), py::arg("float"), py::arg("trim"),
           py::arg("fillers"), py::arg("record_format"), py::arg("record_length"), py::arg("rdw"),
           py::arg("rdw_adjust"), py::arg("skip_header"), py::arg("skip_footer"), py::arg("limit"),
           py::arg("first_record"), py::arg("first_offset"), py::arg("size_hint"), py::arg("threads"),
           py::arg("names") = "cobol", py::arg("as_text") = py::none(), py::arg("columns") = py::none(),
           py::arg("nrows") = py::none(), py::arg("more") = py::dict(), py::arg("structure") = py::dict(),
           py::arg("by_kind") = false)
      .def("record_step", &PyLayout::record_step, py::arg("encoding"), py::arg("record_format"),
           py::arg("record_length"), py::arg("more") = py::dict(), py::arg("structure") = py::dict())
      .def(
          "reader",
          [](std::shared_ptr<PyLayout> self, py::iterator inputs, bool raise, const std::string& encoding,
             const std::string& float_format, const std::string& trim, bool fillers,
             const std::string& record_format, std::optional<std::uint32_t> record_length, const std::string& rdw,
             std::int32_t rdw_adjust, std::uint64_t skip_header, std::uint64_t skip_footer,
             std::optional<std::uint64_t> limit, std::uint64_t first_record, std::uint64_t first_offset,
             const std::string& names, const std::optional<std::vector<std::string>>& as_text, bool raise_invalid,
             const py::dict& more, const py::dict& structure) {
            cb::DecodeOptions d = self->Options(encoding, float_format, trim, fillers, more);
            ApplyControls(*self->layout_, d, names, as_text, std::nullopt);
            std::unique_ptr<Structure> st =
                self->Structured(d, record_format, record_length, rdw, rdw_adjust, skip_header, skip_footer, structure);
            return std::make_unique<RecordIterator>(self, std::move(st), std::move(inputs),
                                                    InputPlace{raise, limit, first_record, first_offset}, raise_invalid);
          },
          py::arg("inputs"), py::arg("raise_errors"), py::arg("encoding"), py::arg("float"),
          py::arg("trim"), py::arg("fillers"), py::arg("record_format"), py::arg("record_length"), py::arg("rdw"),
          py::arg("rdw_adjust"), py::arg("skip_header"), py::arg("skip_footer"), py::arg("limit"),
          py::arg("first_record"), py::arg("first_offset"), py::arg("names") = "cobol",
          py::arg("as_text") = py::none(), py::arg("raise_invalid") = false, py::arg("more") = py::dict(),
          py::arg("structure") = py::dict());

  m.def(
      "compression_of",
      [](const py::bytes& head) -> py::object {
        const std::string h = head;
        const run::Compression c = run::Sniff({reinterpret_cast<const std::uint8_t*>(h.data()), h.size()});
        return c == run::Compression::None ? py::object(py::none()) : py::object(py::str(run::NameOf(c)));
      },
      py::arg("head"), "compression_of(head) -> 'gzip', 'bzip2' or None: what a stream starting with head is.");

  py::class_<RecordIterator>(m, "RecordIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RecordIterator::Next)
      .def_property_readonly("invalid", &RecordIterator::invalid)
      .def_property_readonly("count", &RecordIterator::count)
      .def_property_readonly("report", &RecordIterator::report);
}

}  // namespace trolvane::python
