// Hierarchical files: records of several kinds (segments.h) that form trees
// in file order, a child's record after its parent's, written as one JSON
// line per tree.
//
// A record of a kind that is nobody's child starts a tree. A record of kind
// S closes the open records of S and of every kind below S, and belongs to
// the open record of S's parent kind; with none open it is an orphan:
// counted, told (its number and offset), left out. Inside the object of its
// kind's ITEM (under the ITEM's key, wherever it lies in the record; the
// record's own object when the ITEM is elementary or leaves nothing in the
// JSON), beside its fields, each record holds one array per child kind (in
// the order the parents were given), named after the child's ITEM as the
// copybook writes it (whatever DecodeOptions::names), with the child records
// (their record objects, their own children inside) in file order; [] when
// it has none. Records of no --segment are written on a line of their own,
// closing the open tree.
//
// Records are decoded on the worker threads (each to its JSON); the trees
// are put together in input order as blocks are retired, and a tree is
// written once the next one starts (or Finish). The open tree keeps its
// records in file order, the first ones as the JSON the workers wrote while
// that stays within TreeTuning::json bytes, the rest as their bytes, decoded
// as the tree is written; it is written in pieces of about TreeTuning::piece
// bytes. So a tree takes about its records' bytes in memory, and a tree of
// more than kMaxTree bytes of records ends the run (error()).
//
// TreeShape and TreeCursor are those rules on their own, for callers that
// put trees together of something else than JSON text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trolvane/copybook_run.h"
#include "trolvane/segments.h"

namespace trolvane::run {

inline constexpr std::uint64_t kMaxTree = 64u << 20;

// The kinds of a hierarchy: a slot for each kind an ITEM of the request
// reads, its parent kind and its child kinds.
class TreeShape {
 public:
  struct Slot {
    const Segments::Kind* kind;
    int parent = -1;              // its parent kind's slot
    std::vector<int> children;    // child kinds' slots, in the order the parents were given
    std::vector<int> below;       // every kind below it
    std::vector<char> closed_by;  // per slot: whether a record of it closes this kind's (itself and those above it)
    std::size_t in_parent = 0;    // its place among its parent's children
  };
  // parents: (CHILD, PARENT) ITEMs, each an ITEM of request's segments. Null,
  // with error set (Option::Segment, a text after "--segment-parent "), when
  // they are not: a kind with two parents, or a cycle among them.
  static std::unique_ptr<TreeShape> Make(const Segments& segments, const SegmentRequest& request,
                                         const std::vector<std::pair<std::string, std::string>>& parents,
                                         SegmentError& error);
  const std::vector<Slot>& slots() const { return slots_; }
  // The slot of the records of kind, or -1 (records of no --segment).
  int SlotOf(const Segments::Kind* kind) const;

 private:
  std::vector<Slot> slots_;
};

// The open records of the tree being put together, as records come in file
// order: where each goes. Nodes are the caller's numbers for its records.
class TreeCursor {
 public:
  static constexpr std::uint64_t kNoNode = ~std::uint64_t(0);
  enum class Place : std::uint8_t {
    Alone,   // of no --segment: a tree of its own; the open tree is whole
    Root,    // it starts a tree; the open tree is whole
    Child,   // it belongs to the open record of its parent kind
    Orphan,  // its parent kind has no open record: left out
  };
  explicit TreeCursor(const TreeShape& shape) : shape_(shape), open_(shape.slots().size(), kNoNode) {}
  // Where a record of slot (-1: of no --segment) goes; for a Child, parent
  // is the node it belongs to. Changes nothing.
  Place Find(int slot, std::uint64_t& parent) const;
  // The record placed (a Root or a Child) is node, its kind's open record
  // from now on; a Root or Alone first closes every open record.
  void Open(int slot, std::uint64_t node, Place place);
  // No record is open (the tree was written, or an input ended).
  void Clear() { std::fill(open_.begin(), open_.end(), kNoNode); }

 private:
  const TreeShape& shape_;
  std::vector<std::uint64_t> open_;  // per slot: its open node, or kNoNode
};

// How a TreeStage keeps and writes trees: the defaults are the command's;
// tests take small ones, to reach every path with small inputs.
struct TreeTuning {
  std::size_t json = 4u << 20;   // the open tree's JSON kept at most; past it, records' bytes
  std::size_t piece = 1u << 20;  // written to the Sink at a time (a record's JSON may be longer)
  std::size_t chunk = 1u << 20;  // the open tree is kept in chunks of this many bytes (rounded up to a power of two)
};

class TreeStage : public Stage {
 public:
  // parents: as TreeShape::Make takes them (error set alike).
  static std::unique_ptr<TreeStage> Make(const Segments& segments, const SegmentRequest& request,
                                         const std::vector<std::pair<std::string, std::string>>& parents, Sink& out,
                                         SegmentError& error, const TreeTuning& tuning = {});
  ~TreeStage() override;

  std::size_t Bound(std::size_t record_size) const override { return segments_.buffer_length(record_size) + 16; }
  void Decode(Block& b) override;
  bool Retire(Block& b) override;

  // At the end of an input: writes the open tree. False when writing failed.
  bool Finish();
  // Every root line from now on starts with the key key holding value.
  void SetFileColumn(std::string_view key, std::string_view value);

  bool write_failed() const { return write_failed_; }
  const std::string& error() const { return error_; }  // a tree too big: the run stopped
  const SegmentCounts& segment_counts() const { return counts_; }
  struct Orphan {
    std::uint64_t number, offset;
    std::string child, parent;  // ITEMs
  };
  // The first kToldOrphans since ClearOrphans, and how many there were.
  const std::vector<Orphan>& orphans() const { return orphans_; }
  std::uint64_t orphan_count() const { return orphan_count_; }
  void ClearOrphans() {
    orphans_.clear();
    orphan_count_ = 0;
  }
  static constexpr std::size_t kToldOrphans = 10;

 private:
  struct Line {  // a decoded record of a block
    const Segments::Kind* kind;  // null: left out
    std::size_t end;             // of its line in the block's output
    std::size_t inner;           // where its record's object starts in the line
    std::size_t insert;          // where its children's arrays go: its ITEM object's closing brace
  };
  struct Kept;  // a record of the open tree as read back
  TreeStage(const Segments& segments, Sink& out, const TreeTuning& tuning);
  // The open tree: its records in file order, each a header (its length, its
  // slot, and for JSON where its object starts and its children go) and its
  // JSON line or its bytes, in chunks of TreeTuning::chunk bytes. Nothing
  // else is kept: a record's children are the records of its child kinds
  // after it, up to the next record of its own kind or a kind above it.
  void Keep(const void* data, std::size_t n);
  void KeepRecord(std::uint32_t slot, std::string_view data, bool json, std::size_t inner, std::size_t insert);
  Kept Read(std::uint64_t at) const;
  std::string_view View(std::uint64_t at, std::size_t n, std::string& gathered) const;
  // Writes the record n, its children inside; the next record's place.
  std::uint64_t Emit(const Kept& n, bool root, std::size_t depth);
  void Put(std::string_view text);
  bool Flush();
  bool Close();  // writes the open tree (Put: what is left of it is written by Flush)

  const Segments& segments_;
  Sink& out_;
  std::unique_ptr<TreeShape> shape_;
  std::unique_ptr<TreeCursor> cursor_;
  std::vector<std::string> arrays_;  // per slot: ,"ITEM":[ of its records in a parent
  std::string prefix_;  // a root line's start in place of its '{'
  // Decoded blocks' lines, found under the mutex.
  std::mutex m_;
  std::map<const Block*, std::pair<std::vector<Line>, SegmentCounts>> lines_;
  // The open tree (writer thread).
  TreeTuning tuning_;
  unsigned shift_ = 0;                    // tuning_.chunk is 1 << shift_
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::uint64_t kept_ = 0;                // bytes in chunks_
  std::size_t json_kept_ = 0;             // of them JSON
  std::vector<std::string> lines_out_;    // per depth: a line written from its bytes, or kept over two chunks
  std::string gathered_, piece_;          // a record's bytes kept over two chunks; the output not yet written
  std::uint64_t tree_bytes_ = 0, root_number_ = 0, root_offset_ = 0;
  SegmentCounts counts_;
  std::vector<Orphan> orphans_;
  std::uint64_t orphan_count_ = 0;
  std::string error_;
  bool write_failed_ = false;
};

}  // namespace trolvane::run
