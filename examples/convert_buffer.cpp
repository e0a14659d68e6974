// Converts two EBCDIC records held in memory with the trolvane decode library
// and prints the ASCII text, one line per record:
//
//     ADA +0123456OK
//     BOB -0005075OK
//
// Another project builds it with find_package(trolvane) and
// target_link_libraries(convert_buffer PRIVATE trolvane::decode).

#include <algorithm>
#include <cstdio>
#include <span>

#include "trolvane/decode.h"

namespace {

// Two 10-byte records: 4 text bytes, a 4-byte packed field, 2 text bytes.
constexpr unsigned char kRecords[] = {
    0xC1, 0xC4, 0xC1, 0x40, 0x01, 0x23, 0x45, 0x6C, 0xD6, 0xD2,   // "ADA " +0123456 "OK"
    0xC2, 0xD6, 0xC2, 0x40, 0x00, 0x05, 0x07, 0x5D, 0xD6, 0xD2};  // "BOB " -0005075 "OK"

bool WriteStdout(void*, const unsigned char* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size;
}

}  // namespace

int main() {
  trolvane::ConvertOptions options;
  options.byte_max = 10;  // a line feed after every record

  // read_back stays null: the converter keeps a long open field in memory
  // instead of asking for its bytes again.
  trolvane::Sink sink;
  sink.write = WriteStdout;

  // Blocks of any size give the same text; 3-byte blocks cut the fields.
  // trolvane::ConvertBuffer(kRecords, options) returns it in one call.
  trolvane::Converter converter(options, sink);
  const std::span<const unsigned char> in(kRecords);
  for (std::size_t pos = 0; pos < in.size(); pos += 3) {
    if (!converter.Feed(in.subspan(pos, std::min<std::size_t>(3, in.size() - pos)))) return 1;
  }
  if (!converter.Finish()) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
