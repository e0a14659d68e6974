// Fuzz target: hierarchical files (run::TreeStage) through run::DecodeRecords,
// as trolvane-copybook --segment-parent runs them, against a model of the
// trees written here.
//
// Input layout: [0] options: bits 0-1 the kinds (2 to 5), bit 2 the kinds
// are 01 records (one of FILLER alone, the segment field among it), else
// alternatives of REDEFINES (inside a group, one elementary, one of FILLER
// alone), bit 3 fillers, bit 4 a file column, bit 5 --segment-only keeps
// the values 0, 1, 2 and 6, bit 6 the value 5 names a kind too, bit 7 one
// more --segment-parent pair; [1] how many bytes the source gives a read
// (0: all it is asked for); [2..6] each kind's parent (% (kinds + 1);
// kinds: none, so a root; itself: a cycle); [7] the kind the value 5 names
// (% kinds), and in bit 7 keys in snake case (--names=snake; the child
// arrays keep their ITEMs' names); [8] the pair more (child and parent);
// the rest is F records of the layout's length (the last one, if short,
// left out), the first byte of each picking its segment value, a digit 0-9
// (values past the kinds have no --segment).
//
// Make must refuse exactly the parent relations with a kind given two
// parents or a cycle, with the message of the first pair at fault. Else the
// file is run with one thread and whole reads, with three threads, reads of
// [1]'s size, no JSON kept (every record written from its bytes), the tree
// kept in chunks of 1 to 13 bytes and output written a byte at a time, and
// with two threads, a small JSON budget and chunks of 64 bytes.
// Each output must equal, byte for byte, the model's: each record's line by
// its kind's decoder, read as JSON and nested by the rule of trees.h (a root
// kind starts a tree; a record closes the open ones of its kind and below and
// belongs to the open record of its parent kind, or is an orphan; a record
// of no --segment is a line of its own; the child arrays at the end of the
// ITEM's object, found by its key, or of the record's where the ITEM is no
// object in the JSON), written again. The orphans told (the first ten:
// number, offset, kinds) and counted, the records of no --segment and those
// left out, the invalid fields and the records holding them must be the
// model's too.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trolvane/copybook.h"
#include "trolvane/copybook_run.h"
#include "trolvane/segments.h"
#include "trolvane/trees.h"

namespace {

namespace cb = trolvane::copybook;
namespace run = trolvane::run;
namespace fs = std::filesystem;

const char* const kAlternatives =
    "01 R.\n"
    "  05 T PIC X.\n"
    "  05 G.\n"
    "    10 K0.\n"
    "      15 K0-A PIC X(2).\n"
    "      15 K0-N PIC S9(3) COMP-3.\n"
    "    10 K1 REDEFINES K0.\n"
    "      15 K1-A PIC 9(4).\n"
    "    10 K2 REDEFINES K0.\n"
    "      15 FILLER PIC X(4).\n"
    "    10 K3 REDEFINES K0 PIC X(4).\n"
    "  05 K4 REDEFINES G.\n"
    "    10 K4-B PIC S9(4) COMP.\n"
    "    10 K4-C PIC X(2).\n"
    "  05 TAIL PIC X.\n";

const char* const kRecords =
    "01 K0.\n"
    "  05 T PIC X.\n"
    "  05 K0-A PIC X(2).\n"
    "  05 K0-N PIC S9(3) COMP-3.\n"
    "01 K1.\n"
    "  05 T PIC X.\n"
    "  05 K1-A PIC 9(4).\n"
    "01 K2.\n"
    "  05 FILLER PIC X(4).\n"
    "01 K3.\n"
    "  05 T PIC X.\n"
    "  05 K3-G.\n"
    "    10 K3-X PIC X.\n"
    "    10 K3-T PIC X OCCURS 2.\n"
    "01 K4.\n"
    "  05 T PIC X.\n"
    "  05 K4-B PIC S9(4) COMP.\n"
    "  05 K4-C PIC X(2).\n";

// A JSON value as the decoder writes it (no blanks): objects and arrays
// read into their parts, anything else kept as its text.
struct Json {
  char type = 's';  // '{', '[' or 's'
  std::string text;  // 's': as written
  std::vector<std::string> keys;  // '{': as written, quotes and all
  std::vector<Json> items;        // '{': the keys' values; '[': the elements
};

bool ParseString(std::string_view s, std::size_t& i, std::string& out) {
  const std::size_t from = i;
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size() && s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  if (i >= s.size()) return false;
  out.assign(s.substr(from, ++i - from));
  return true;
}

bool Parse(std::string_view s, std::size_t& i, Json& v) {
  if (i >= s.size()) return false;
  if (s[i] == '{' || s[i] == '[') {
    v.type = s[i++];
    const char close = v.type == '{' ? '}' : ']';
    if (i < s.size() && s[i] == close) return ++i, true;
    for (;;) {
      if (v.type == '{') {
        v.keys.emplace_back();
        if (!ParseString(s, i, v.keys.back()) || i >= s.size() || s[i++] != ':') return false;
      }
      v.items.emplace_back();
      if (!Parse(s, i, v.items.back())) return false;
      if (i >= s.size()) return false;
      if (s[i] == close) return ++i, true;
      if (s[i++] != ',') return false;
    }
  }
  if (s[i] == '"') return ParseString(s, i, v.text);
  const std::size_t from = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != '\n') ++i;
  v.text.assign(s.substr(from, i - from));
  return i > from;
}

void Write(const Json& v, std::string& out) {
  if (v.type == 's') {
    out += v.text;
    return;
  }
  out += v.type;
  for (std::size_t k = 0; k < v.items.size(); ++k) {
    if (k) out += ',';
    if (v.type == '{') {
      out += v.keys[k];
      out += ':';
    }
    Write(v.items[k], out);
  }
  out += v.type == '{' ? '}' : ']';
}

// A decoder's JSON line, read: {"OUTER":{...}}.
Json ParseLine(const std::string& line) {
  Json v;
  std::size_t i = 0;
  if (!Parse(line, i, v) || line.substr(i) != "\n" || v.type != '{' || v.items.size() != 1 ||
      v.items[0].type != '{')
    std::abort();
  std::string again;
  Write(v, again);
  if (again + "\n" != line) std::abort();  // the reading loses nothing
  return v;
}

// The first object under key in v, depth first, or null.
Json* FindObject(Json& v, const std::string& key) {
  for (std::size_t k = 0; k < v.keys.size(); ++k) {
    Json& m = v.items[k];
    if (v.keys[k] == key && m.type == '{') return &m;
    if (m.type == '{')
      if (Json* f = FindObject(m, key)) return f;
  }
  return nullptr;
}

// A root line's file column (SetFileColumn("F", "in.dat")), its first key.
void FileColumn(Json& line) {
  Json v;
  v.text = "\"in.dat\"";
  line.keys.insert(line.keys.begin(), "\"F\"");
  line.items.insert(line.items.begin(), v);
}

// Records from memory, at most step bytes a read.
class Bytes : public run::Source {
 public:
  Bytes(const std::uint8_t* p, std::size_t n, std::size_t step) : p_(p), n_(n), step_(step) {}
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, n_ - at_, step_ ? step_ : n});
    if (k) std::memcpy(buf, p_ + at_, k);
    at_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_, at_ = 0, step_;
};

// A folder of this process's for the output, removed at the end.
struct Folder {
  fs::path path;
  Folder() {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    path = fs::temp_directory_path() / ("trolvane-trees-fuzz-" + std::to_string(t));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Kind {
  std::string item;
  int parent = -1;            // a kind, or -1 for a root
  std::vector<int> children;  // in the order their pairs were given
};

struct Node {
  int kind;
  Json line;  // the record's line by its decoder
  std::vector<std::vector<int>> children;  // per child kind of its kind, nodes
};

struct Model {
  std::string out;
  std::vector<run::TreeStage::Orphan> orphans;
  std::uint64_t orphan_count = 0, unknown = 0, skipped = 0, invalid = 0, invalid_records = 0;
};

// A node as an element of its parent's array (root false) or as its line.
Json Expected(const std::vector<Node>& nodes, int n, const std::vector<Kind>& kinds, cb::Names names, bool root) {
  const Node& me = nodes[static_cast<std::size_t>(n)];
  Json line = me.line;
  Json& record = line.items[0];
  const Kind& k = kinds[static_cast<std::size_t>(me.kind)];
  std::string key = "\"";
  key += cb::NameAs(k.item, names);
  key += '"';
  Json* into = line.keys[0] == key ? &record : FindObject(record, key);
  if (!into) into = &record;
  for (std::size_t c = 0; c < k.children.size(); ++c) {
    Json a;
    a.type = '[';
    for (int child : me.children[c]) a.items.push_back(Expected(nodes, child, kinds, names, false));
    into->keys.push_back("\"" + kinds[static_cast<std::size_t>(k.children[c])].item + "\"");
    into->items.push_back(std::move(a));
  }
  return root ? line : record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 9;
  if (size < kHead || size > kHead + 4096) return 0;
  static const Folder folder;
  const int n = 2 + (data[0] & 3);
  const bool records = data[0] & 4;
  cb::ParseOptions po;
  const char* const text = records ? kRecords : kAlternatives;
  cb::Error err;
  const std::shared_ptr<const cb::Layout> layout = cb::Layout::Parse(text, po, err);
  if (!layout) std::abort();
  cb::DecodeOptions o;
  o.format = cb::Format::Jsonl;
  o.fillers = data[0] & 8;
  o.names = data[7] & 0x80 ? cb::Names::Snake : cb::Names::Cobol;

  run::SegmentRequest q;
  q.field = "T";
  q.text = text;
  q.parse = po;
  for (int k = 0; k < n; ++k) q.segments.emplace_back(std::to_string(k), "K" + std::to_string(k));
  if (data[0] & 0x40) q.segments.emplace_back("5", "K" + std::to_string(data[7] % n));
  if (data[0] & 0x20) q.only = {"0", "1", "2", "6"};
  run::SegmentError serr;
  const auto segs = run::Segments::Make(layout, o, q, serr);
  if (!segs) std::abort();

  // The parent relation, and what Make must say of it.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int k = 0; k < n; ++k) {
    const int p = data[2 + k] % (n + 1);
    if (p < n) pairs.emplace_back("K" + std::to_string(k), "K" + std::to_string(p));
  }
  if (data[0] & 0x80) pairs.emplace_back("K" + std::to_string(data[8] % n), "K" + std::to_string((data[8] >> 4) % n));
  std::vector<Kind> kinds(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) kinds[static_cast<std::size_t>(k)].item = "K" + std::to_string(k);
  std::string refusal;
  for (const auto& [child, parent] : pairs) {
    const int c = child[1] - '0', p = parent[1] - '0';
    Kind& kc = kinds[static_cast<std::size_t>(c)];
    if (kc.parent >= 0 && kc.parent != p) {
      refusal = child + ":" + parent + ": " + child + " is given two parents, K" + std::to_string(kc.parent) + " and " +
                parent;
      break;
    }
    if (kc.parent == p) continue;
    kc.parent = p;
    kinds[static_cast<std::size_t>(p)].children.push_back(c);
    bool cycle = false;
    for (int a = p, steps = 0; a >= 0 && steps <= n; a = kinds[static_cast<std::size_t>(a)].parent, ++steps)
      if (a == c) cycle = true;
    if (cycle) {
      refusal = child + ":" + parent + ": the parents of " + child + " come back to it";
      break;
    }
  }

  if (!refusal.empty()) {
    run::Sink out;
    if (!out.Open((folder.path / "out.jsonl").string(), {})) std::abort();
    run::SegmentError e;
    if (run::TreeStage::Make(*segs, q, pairs, out, e) || e.option != run::SegmentError::Option::Segment ||
        e.text != refusal)
      std::abort();
    out.Abort();
    return 0;
  }

  // The records, and the model's trees.
  const std::size_t length = records ? segs->record_length() : layout->record_length();
  std::vector<std::uint8_t> file(data + kHead, data + size);
  file.resize(file.size() / length * length);
  for (std::size_t at = 0; at < file.size(); at += length) file[at] = static_cast<std::uint8_t>(0xF0 + file[at] % 10);
  const bool file_column = data[0] & 0x10;
  Model m;
  {
    std::vector<Node> nodes;
    std::vector<int> open(static_cast<std::size_t>(n), -1);
    const auto close = [&] {
      if (nodes.empty()) return;
      Json line = Expected(nodes, 0, kinds, o.names, true);
      if (file_column) FileColumn(line);
      Write(line, m.out);
      m.out += '\n';
      nodes.clear();
      std::fill(open.begin(), open.end(), -1);
    };
    for (std::size_t at = 0; at < file.size(); at += length) {
      const std::span<const std::uint8_t> rec(file.data() + at, length);
      run::SegmentCounts counts;
      const run::Segments::Kind* kind = segs->Choose(rec, counts);
      m.skipped += counts.skipped;
      if (!kind) continue;
      std::string line;
      const cb::RecordReport rep = kind->decoder->Write(rec, line);
      m.invalid += rep.invalid;
      m.invalid_records += rep.invalid > 0;
      int k = -1;
      for (int s = 0; s < n; ++s)
        if (kind == segs->KindOf(kinds[static_cast<std::size_t>(s)].item)) k = s;
      if (k < 0) {  // no --segment
        ++m.unknown;
        close();
        Json v = ParseLine(line);
        if (file_column) FileColumn(v);
        Write(v, m.out);
        m.out += '\n';
        continue;
      }
      const Kind& kk = kinds[static_cast<std::size_t>(k)];
      const std::uint64_t number = at / length + 1;
      if (kk.parent >= 0 && open[static_cast<std::size_t>(kk.parent)] < 0) {
        if (m.orphans.size() < run::TreeStage::kToldOrphans)
          m.orphans.push_back({number, at, kk.item, kinds[static_cast<std::size_t>(kk.parent)].item});
        ++m.orphan_count;
        continue;
      }
      if (kk.parent < 0) close();
      nodes.push_back({k, ParseLine(line), std::vector<std::vector<int>>(kk.children.size())});
      const int me = static_cast<int>(nodes.size() - 1);
      if (kk.parent >= 0) {
        Node& p = nodes[static_cast<std::size_t>(open[static_cast<std::size_t>(kk.parent)])];
        const Kind& pk = kinds[static_cast<std::size_t>(kk.parent)];
        const auto slot = std::find(pk.children.begin(), pk.children.end(), k) - pk.children.begin();
        p.children[static_cast<std::size_t>(slot)].push_back(me);
      }
      // It closes the open records of its kind and below.
      for (int s = 0; s < n; ++s)
        for (int a = s, steps = 0; a >= 0 && steps <= n; a = kinds[static_cast<std::size_t>(a)].parent, ++steps)
          if (a == k) {
            open[static_cast<std::size_t>(s)] = -1;
            break;
          }
      open[static_cast<std::size_t>(k)] = me;
    }
    close();
  }

  struct Way {
    unsigned threads;
    std::size_t step;
    run::TreeTuning tuning;
  };
  const std::size_t step = data[1];
  const Way ways[] = {{1, 0, {}}, {3, step ? step : 5, {0, 1, 1 + step % 13}}, {2, step ? step : 64, {40, 16, 64}}};
  const std::string out_name = (folder.path / "out.jsonl").string();
  for (const Way& w : ways) {
    run::Sink out;
    if (!out.Open(out_name, {})) std::abort();
    run::SegmentError e;
    const auto tree = run::TreeStage::Make(*segs, q, pairs, out, e, w.tuning);
    if (!tree) std::abort();
    if (file_column) tree->SetFileColumn("F", "in.dat");
    Bytes in(file.data(), file.size(), w.step);
    trolvane::records::Options framing;
    framing.format = trolvane::records::Format::F;
    framing.record_length = static_cast<std::uint32_t>(length);
    const run::Result res = run::DecodeRecords(in, framing, w.threads, *tree);
    if (res.stopped || res.read_failed || res.out_of_memory || res.malformed) std::abort();
    if (!tree->Finish() || !out.Commit()) std::abort();
    std::ifstream is(out_name, std::ios::binary);
    const std::string got{std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>()};
    if (got != m.out) std::abort();
    if (res.records != file.size() / length || res.invalid != m.invalid || res.invalid_records != m.invalid_records)
      std::abort();
    if (tree->orphan_count() != m.orphan_count || tree->orphans().size() != m.orphans.size()) std::abort();
    for (std::size_t i = 0; i < m.orphans.size(); ++i) {
      const auto &a = tree->orphans()[i], &b = m.orphans[i];
      if (a.number != b.number || a.offset != b.offset || a.child != b.child || a.parent != b.parent) std::abort();
    }
    const run::SegmentCounts& c = tree->segment_counts();
    std::uint64_t unknown = c.unknown_other + c.invalid;
    for (const auto& u : c.unknown) unknown += u.second;
    if (unknown != m.unknown || c.skipped != m.skipped) std::abort();
  }
  return 0;
}
