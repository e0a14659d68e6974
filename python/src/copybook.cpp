// The bindings of trolvane._core.Layout, a parsed copybook, and of its
// decoding: one record or a stream of them into dicts, a stream into columns
// for pandas.

#include "copybook.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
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

  // The columns of every record of file, for pandas (see ReadColumns); for
  // file None, of no records, without reading (the options checked alike).
  // nrows: at most that many records, none read past them.
  py::tuple read_columns(py::object file, py::str name, bool raise, const std::string& decimals,
                         const std::string& encoding, const std::string& float_format, const std::string& trim,
                         bool fillers, const std::string& record_format,
                         std::optional<std::uint32_t> record_length, const std::string& rdw,
                         std::int32_t rdw_adjust, std::uint64_t skip_header, std::uint64_t skip_footer,
                         std::optional<std::uint64_t> limit, std::uint64_t first_record,
                         std::uint64_t first_offset, std::uint64_t size_hint, unsigned threads,
                         const std::string& names, const std::optional<std::vector<std::string>>& as_text,
                         const std::optional<std::vector<std::string>>& only, std::optional<std::uint64_t> nrows,
                         const py::dict& more) {
    cb::DecodeOptions o = Options(encoding, float_format, trim, fillers, more);
    ApplyControls(*layout_, o, names, as_text, only);
    Decoding& d = Get(o);
    const records::Options fo = MakeFrameOptions(record_format, record_length, rdw, rdw_adjust, skip_header,
                                                 skip_footer, layout_->record_length());
    const Decimals how = decimals == "float" ? Decimals::Float : decimals == "scaled" ? Decimals::Scaled : Decimals::Decimal;
    if (file.is_none()) return NoColumns(*d.decoder, how);
    // size_hint: the bytes expected (the file's size), to size the columns once.
    const std::uint64_t expect = std::min(size_hint, limit.value_or(size_hint));
    const std::uint64_t most = nrows.value_or(std::numeric_limits<std::uint64_t>::max());
    const std::size_t rows = fo.format == records::Format::F
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(expect / fo.record_length + 1, most))
                                 : 0;
    FileSource source(std::move(file), limit.value_or(std::numeric_limits<std::uint64_t>::max()));
    Problems problems(std::move(name), raise, first_record, first_offset);
    return ReadColumns(*d.decoder, how, source, problems, fo, rows, threads, most, first_record);
  }

  std::shared_ptr<const cb::Layout> layout_;

 private:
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

// An iterator of dicts over the records of a file. Records are framed and
// decoded without the GIL some at a time (their events kept), and built into
// dicts with it one a call.
class RecordIterator {
 public:
  // raise_invalid: invalid field data raises InvalidDataError (name, the
  // record's number from first_record on, the field); else it is counted.
  RecordIterator(std::shared_ptr<PyLayout> layout, py::object file, Problems problems, const cb::DecodeOptions& d,
                 const records::Options& f, std::uint64_t limit, py::str name, bool raise_invalid,
                 std::uint64_t first_record)
      : layout_(std::move(layout)), d_(layout_->Get(d)), source_(std::move(file), limit), problems_(std::move(problems)),
        framer_(f), builder_(d_.decoder->columns(), d_.keys), block_(new unsigned char[run::kBlock]),
        name_(std::move(name)), raise_invalid_(raise_invalid), first_record_(first_record) {}

  // The invalid data met so far (see InvalidSeen::Tuple).
  py::tuple invalid() const { return seen_.Tuple(*d_.decoder); }
  std::uint64_t count() const { return count_; }

  py::object Next() {
    for (;;) {
      if (next_ < log_.records()) {
        const Decoded& rec = decoded_[next_];
        if (rec.report.invalid != 0 && raise_invalid_) {
          ++next_;  // raised in its place: the next call goes on after it
          RaiseInvalid(rec);
        }
        seen_.Add(rec.report, rec.number);
        ++count_;
        builder_.Start();
        log_.Replay(next_++, builder_);
        return builder_.Take();
      }
      log_.Clear();
      decoded_.clear();
      next_ = 0;
      if (held_) {
        // The malformed record that ended the last records: raised or
        // counted in its place, then decoded if there is a record.
        held_ = false;
        if (problems_.Check(malformed_)) {
          py::gil_scoped_release nogil;
          Decode(malformed_);
        }
      }
      Fill();
      if (log_.records() != 0 || held_) continue;
      if (finished_) {
        if (!warned_) warned_ = true, problems_.Warn();
        throw py::stop_iteration();
      }
      // One read at a time: records come as soon as the file gives them.
      const std::size_t n = source_.ReadSome(block_.get(), run::kBlock);
      if (n == 0) {
        framer_.Finish();
        finished_ = true;
      } else {
        framer_.Feed({block_.get(), n});
      }
    }
  }

 private:
  // Frames and decodes the next records of what was read, without the GIL,
  // until their events pass kLogBytes, the framer needs more input, or a
  // record is malformed (held: its bytes stay valid until the framer is
  // called again).
  void Fill() {
    py::gil_scoped_release nogil;
    records::Record r;
    while (log_.bytes() < kLogBytes && framer_.Next(r)) {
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
    log_.BeginRecord();
    decoded_.push_back({first_record_ - 1 + r.number, d_.decoder->Visit(r.data, log_)});
  }

  struct Decoded {
    std::uint64_t number;  // in the file
    cb::RecordReport report;
  };

  [[noreturn]] void RaiseInvalid(const Decoded& rec) const {
    const auto& cols = d_.decoder->columns();
    const cb::RecordReport& rep = rec.report;
    const std::string field = rep.named && rep.first_invalid[0] < cols.size() ? cols[rep.first_invalid[0]].name : "?";
    // The name's UTF-8, lone surrogates as the bytes they stand for, as in
    // Problems' messages.
    const std::string name = py::bytes(name_.attr("encode")("utf-8", "surrogateescape"));
    const py::str message = Text(name + ": record " + std::to_string(rec.number) + ": " + field + " holds invalid data");
    const py::object cls = ErrorClass("InvalidDataError");
    PyErr_SetObject(cls.ptr(), py::make_tuple(message, name_, rec.number, Text(field)).ptr());
    throw py::error_already_set();
  }

  std::shared_ptr<PyLayout> layout_;
  PyLayout::Decoding& d_;
  FileSource source_;
  Problems problems_;
  records::Framer framer_;
  DictBuilder builder_;
  std::unique_ptr<unsigned char[]> block_;
  EventLog log_;
  std::vector<Decoded> decoded_;  // per record of log_
  std::size_t next_ = 0;  // the next record of log_ to hand out
  py::str name_;
  bool raise_invalid_;
  std::uint64_t first_record_;
  InvalidSeen seen_;
  std::uint64_t count_ = 0;  // records handed out
  records::Record malformed_;
  bool held_ = false;
  bool finished_ = false;
  bool warned_ = false;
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
      .def("read_columns", &PyLayout::read_columns, py::arg("file"), py::arg("name"), py::arg("raise_errors"),
           py::arg("decimals"), py::arg("encoding"), py::arg("float"), py::arg("trim"),
           py::arg("fillers"), py::arg("record_format"), py::arg("record_length"), py::arg("rdw"),
           py::arg("rdw_adjust"), py::arg("skip_header"), py::arg("skip_footer"), py::arg("limit"),
           py::arg("first_record"), py::arg("first_offset"), py::arg("size_hint"), py::arg("threads"),
           py::arg("names") = "cobol", py::arg("as_text") = py::none(), py::arg("columns") = py::none(),
           py::arg("nrows") = py::none(), py::arg("more") = py::dict())
      .def(
          "reader",
          [](std::shared_ptr<PyLayout> self, py::object file, py::str name, bool raise,
             const std::string& encoding, const std::string& float_format, const std::string& trim, bool fillers,
             const std::string& record_format, std::optional<std::uint32_t> record_length, const std::string& rdw,
             std::int32_t rdw_adjust, std::uint64_t skip_header, std::uint64_t skip_footer,
             std::optional<std::uint64_t> limit, std::uint64_t first_record, std::uint64_t first_offset,
             const std::string& names, const std::optional<std::vector<std::string>>& as_text, bool raise_invalid,
             const py::dict& more) {
            cb::DecodeOptions d = self->Options(encoding, float_format, trim, fillers, more);
            ApplyControls(*self->layout_, d, names, as_text, std::nullopt);
            const records::Options f = MakeFrameOptions(record_format, record_length, rdw, rdw_adjust, skip_header,
                                                        skip_footer, self->record_length());
            return std::make_unique<RecordIterator>(self, std::move(file), Problems(name, raise, first_record, first_offset),
                                                    d, f, limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                                                    name, raise_invalid, first_record);
          },
          py::arg("file"), py::arg("name"), py::arg("raise_errors"), py::arg("encoding"), py::arg("float"),
          py::arg("trim"), py::arg("fillers"), py::arg("record_format"), py::arg("record_length"), py::arg("rdw"),
          py::arg("rdw_adjust"), py::arg("skip_header"), py::arg("skip_footer"), py::arg("limit"),
          py::arg("first_record"), py::arg("first_offset"), py::arg("names") = "cobol",
          py::arg("as_text") = py::none(), py::arg("raise_invalid") = false, py::arg("more") = py::dict());

  py::class_<RecordIterator>(m, "RecordIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RecordIterator::Next)
      .def_property_readonly("invalid", &RecordIterator::invalid)
      .def_property_readonly("count", &RecordIterator::count);
}

}  // namespace trolvane::python
