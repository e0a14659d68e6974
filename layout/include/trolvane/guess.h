// The layout guesser: a draft record layout, and its copybook text, from the
// data alone.
//
// Every column of every record is evidence: byte 17 of ten thousand records
// always F0-F9 is a zoned digit; a column whose low nibble is always C or D
// ends a packed field. The guesser finds the record length (the period at
// which column statistics repeat), then the fields, strongest evidence first
// (packed signs, zoned digits, float exponents, binary, text), and gives each
// field a confidence and a few sample values read with the guessed type.
//
// Pure code: nothing here prints, exits or touches a file. The caller reads
// the pieces of the file that SamplePlan names and hands them over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "trolvane/values.h"

namespace trolvane::guess {

enum class RecordFormat : std::uint8_t {
  Fixed,     // records of one length, back to back
  Variable,  // each record after a 4-byte RDW (big-endian length, header included)
  Blocked,   // Variable records in blocks, each after a 4-byte BDW (the RDW's form,
             // or the extended one: top bit set, the length in the low 31 bits)
  Any,       // Guess: Blocked or Variable when the headers chain from the file's
             // start through the first piece, else Fixed (SamplePlan: as Fixed)
};

// A piece of the file: its offset in the file and its bytes.
struct Chunk {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// Where to read: the pieces a guess needs from a file of that size. The
// first piece is the file's start (enough records to find the length); the
// others are spread evenly over the rest. At most max_bytes in all.
struct Range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
std::vector<Range> SamplePlan(std::uint64_t file_size, RecordFormat format,
                              std::uint64_t max_bytes = 64ull << 20);

struct Options {
  RecordFormat format = RecordFormat::Fixed;    // Any: found from the data
  std::uint32_t record_length = 0;              // Fixed: 0 = find it from the data
  const values::CodePage* codepage = nullptr;   // text; nullptr = cp037
  std::uint32_t max_records = 20000;            // records looked at, at most
};

enum class Kind : std::uint8_t {
  Text,      // PIC X(n): characters, blank or 0x00 padded
  Constant,  // PIC X(n) holding the same bytes in every record
  Zoned,     // PIC 9(n) / S9(n), DISPLAY
  Packed,    // COMP-3
  Binary,    // COMP, big-endian, 2, 4 or 8 bytes
  Float,     // COMP-1 (4 bytes) / COMP-2 (8 bytes)
  Filler,    // nothing can be said
};

struct Field {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  Kind kind = Kind::Filler;
  int digits = 0;            // Zoned, Packed, Binary: the picture's 9s
  bool is_signed = false;    // Zoned, Packed, Binary
  values::SignKind sign = values::SignKind::Unsigned;  // Zoned
  values::FloatFormat float_format = values::FloatFormat::Hfp;  // Float
  double confidence = 0;     // 0..1
  std::string evidence;      // why, in a few words (goes into the comment)
  std::vector<std::string> samples;  // a few values decoded with this type
};

struct Result {
  bool ok = false;
  std::string error;                 // when !ok: what is wrong
  RecordFormat format = RecordFormat::Fixed;  // how the records were read (never Any)
  std::uint32_t record_length = 0;   // Fixed: the length used; else the longest record
  bool length_given = false;
  std::string length_evidence;       // how the length (or the record format) was found
  std::uint64_t records_sampled = 0;
  std::uint64_t records_in_file = 0; // Fixed: file size / length
  values::FloatFormat float_format = values::FloatFormat::Hfp;  // of the draft's floats
  std::vector<Field> fields;         // in offset order, covering the record
};

// The guess from the pieces of a file of file_size bytes (chunks in file
// order, the first at offset 0).
Result Guess(std::span<const Chunk> chunks, std::uint64_t file_size, const Options& options);

// The guess from whole records (each a record's bytes, RDW removed).
Result GuessRecords(std::span<const std::span<const std::uint8_t>> records,
                    const Options& options);

// What the draft's header names.
struct TextOptions {
  std::string data_name = "FILE";       // the data file, for the command line
  std::string copybook_name = "draft.cpy";
  std::string encoding = "cp037";
  std::string record_name = "DRAFT-RECORD";
};

// The copybook text of a guess (fixed format: comments from column 7, code
// in columns 8-72); its header's command reads the records as the guess
// did (result.format).
std::string CopybookText(const Result& result, const TextOptions& options);

// The name CopybookText gives a field (FILLER for Kind::Filler).
std::string FieldName(const Field& field);

}  // namespace trolvane::guess
