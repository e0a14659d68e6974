// A stream of records from a Python binary file: its bytes, for the record
// pipeline and the record iterator, and the framer's problems with it as
// RecordError or RecordWarning.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common.h"
#include "trolvane/copybook_run.h"
#include "trolvane/records.h"

namespace trolvane::python {

// The bytes of a Python binary file: readinto when it has it, else read; at
// most limit bytes. Made and destroyed with the GIL held; its reads for the
// pipeline take the GIL themselves.
class FileSource : public run::Source {
 public:
  FileSource(py::object file, std::uint64_t limit);

  // One read of the file into buf: the bytes it gave, 0 at the end. Needs
  // the GIL; raises what the file raised.
  std::size_t ReadSome(unsigned char* buf, std::size_t n);

  // For the pipeline (no GIL held): reads until buf is full or the file
  // ends, and lets Ctrl-C through. An error, or a Stop, gives -1; Rethrow
  // then raises the error.
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) override;

  // The reads after this one fail: the run ends there.
  void Stop() { stopped_ = true; }
  // Raises what a read raised, if one did. Needs the GIL.
  void Rethrow() const;

 private:
  py::object file_, readinto_, read_;
  std::uint64_t left_;
  std::atomic<bool> stopped_{false};  // set on one thread, read on the one that reads
  std::optional<py::error_already_set> error_;
};

// A stream's first bytes, already read, then the rest of it.
class HeadSource : public run::Source {
 public:
  HeadSource(std::string head, run::Source& rest) : head_(std::move(head)), rest_(rest) {}
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, head_.size() - at_);
    std::memcpy(buf, head_.data() + at_, k);
    at_ += k;
    if (k == n) return static_cast<std::ptrdiff_t>(n);
    const std::ptrdiff_t r = rest_.ReadFull(buf + k, n - k);
    return r < 0 ? -1 : static_cast<std::ptrdiff_t>(k) + r;
  }
  int error() const override { return rest_.error(); }

 private:
  std::string head_;
  std::size_t at_ = 0;
  run::Source& rest_;
};

// Raises or counts the framer's problems with records, as errors= asks.
class Problems {
 public:
  // name: the file's, as given (RecordError's filename); first_record,
  // first_offset: the number and place of the stream's first record in the
  // file (a part of a file read on its own). Made with the GIL held.
  Problems(py::str name, bool raise, std::uint64_t first_record, std::uint64_t first_offset);

  // Takes a malformed record (no GIL needed). With errors="raise" the first
  // is kept for Raise, and false says the reading must stop there.
  bool Note(const records::Record& r);
  // Raises RecordError for the record Note kept, if any. Needs the GIL.
  void Raise() const;
  // For a record as the framer hands it out (GIL held): false when there is
  // no record to decode; raises with errors="raise".
  bool Check(const records::Record& r);
  // After the last record: one warning for what errors="null" let through,
  // and one for a V record whose RDW's bytes 2-3 are not zero.
  void Warn() const;
  // A record whose RDW's bytes 2-3 are not zero, read as usual (records::Record::odd_rdw;
  // no GIL needed): the first is told.
  void NoteOddRdw(const records::Record& r) {
    if (!odd_rdw_) odd_rdw_ = "record " + std::to_string(Number(r)) + " at byte " + std::to_string(Offset(r));
  }
  // "cannot read NAME: why", the input's name as in the messages.
  py::str CannotRead(const std::string& why) const { return Text("cannot read " + name_bytes_ + ": " + why); }

 private:
  std::string Describe(const records::Record& r) const;
  std::uint64_t Number(const records::Record& r) const { return first_record_ - 1 + r.number; }
  std::uint64_t Offset(const records::Record& r) const { return first_offset_ + r.offset; }

  // A message's text as a str, after the file's name.
  py::str Message(const std::string& text) const;

  py::str name_;
  std::string name_bytes_;  // for messages: its UTF-8, lone surrogates as the bytes they stand for
  bool raise_;
  std::uint64_t first_record_, first_offset_;
  std::uint64_t count_ = 0;
  std::string first_;
  std::optional<records::Record> raised_;
  std::optional<std::string> odd_rdw_;
};

}  // namespace trolvane::python
