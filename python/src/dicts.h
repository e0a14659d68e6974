// One record as nested dicts, from the decoder's typed events.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.h"
#include "trolvane/copybook.h"

namespace trolvane::python {

// The dict keys of one decoder's records, interned and made once: by name,
// and by column for values (a column's key is always the same one).
struct DictKeys {
  std::unordered_map<std::string, py::object> by_name;
  std::vector<std::pair<std::string, PyObject*>> by_column;  // references held by by_name
};

// Builds {record: {field: value, group: {...}, table: [...]}} from a record's
// events. Needs the GIL.
class DictBuilder : public copybook::Visitor {
 public:
  DictBuilder(const std::vector<copybook::Column>& columns, DictKeys& keys) : columns_(columns), keys_(keys) {}

  // Before a record's events; Take gives the record's dict after them.
  void Start();
  py::object Take();

  void BeginGroup(std::string_view key) override { Open(key, PyDict_New()); }
  void BeginArray(std::string_view key) override { Open(key, PyList_New(0)); }
  void EndGroup() override { stack_.pop_back(); }
  void EndArray() override { stack_.pop_back(); }
  void Value(std::string_view key, std::size_t column, copybook::Kind kind, std::string_view text,
             bool is_null) override;

 private:
  PyObject* Key(std::string_view key);
  PyObject* ColumnKey(std::size_t column, std::string_view key);
  // Places v (a new reference) in the container being built, under key
  // (or the column's key) in a dict.
  void Put(std::string_view key, PyObject* v, std::size_t column = kNoColumn);
  void Open(std::string_view key, PyObject* container);

  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
  const std::vector<copybook::Column>& columns_;
  DictKeys& keys_;
  py::object root_;
  std::vector<PyObject*> stack_;
};

// Records' events kept without the GIL (Visit on any thread), to be built
// into dicts with it: Replay plays one record's events into a DictBuilder.
class EventLog : public copybook::Visitor {
 public:
  void Clear();
  // Before each record's events.
  void BeginRecord() { starts_.emplace_back(events_.size(), arena_.size()); }
  std::size_t records() const { return starts_.size(); }
  // The memory the events hold, about.
  std::size_t bytes() const { return arena_.size() + events_.size() * sizeof(Event); }
  // Plays the events of record i (from 0) into v.
  void Replay(std::size_t i, copybook::Visitor& v) const;

  void BeginGroup(std::string_view key) override { Add(Op::BeginGroup, key); }
  void EndGroup() override { Add(Op::EndGroup, {}); }
  void BeginArray(std::string_view key) override { Add(Op::BeginArray, key); }
  void EndArray() override { Add(Op::EndArray, {}); }
  void Value(std::string_view key, std::size_t column, copybook::Kind kind, std::string_view text,
             bool is_null) override;

 private:
  enum class Op : std::uint8_t { BeginGroup, EndGroup, BeginArray, EndArray, Value };
  struct Event {
    const char* key;  // the decoder's, valid as long as it is
    std::uint32_t key_len;
    Op op;
    copybook::Kind kind;
    bool is_null;
    std::size_t column;
    std::size_t text_len;  // a Value's text, in the arena after the texts before
  };
  void Add(Op op, std::string_view key) {
    events_.push_back({key.data(), static_cast<std::uint32_t>(key.size()), op, copybook::Kind::Group, false, 0, 0});
  }

  std::vector<Event> events_;
  std::string arena_;
  // Per record: its first event and its first byte of text.
  std::vector<std::pair<std::size_t, std::size_t>> starts_;
};

}  // namespace trolvane::python
