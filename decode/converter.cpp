// The streaming converter: state handling shared by every kernel, the field
// output (held or read back), and the plain scalar reference loop.

#include <algorithm>
#include <cstring>

#include "converter_state.h"
#include "table.h"

namespace trolvane {

namespace {

// Calls fn(chunk, size) on the first n bytes of the open field, from memory or
// read back from the input in pieces.
template <class Fn>
bool ForFieldBytes(Converter::State& s, std::uint64_t n, Fn fn) {
  if (!s.spilled) {
    fn(s.pack.data(), static_cast<std::size_t>(n));
    return true;
  }
  unsigned char buf[64 * 1024];
  for (std::uint64_t done = 0; done < n;) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, n - done));
    if (!s.sink.read_back(s.sink.user, s.field_start + done, buf, len)) return false;
    fn(buf, len);
    done += len;
  }
  return true;
}

}  // namespace

bool Converter::State::Flush() {
  if (out_len != 0 && !failed) {
    failed = !sink.write(sink.user, out, out_len);
    // The sink keeps a buffer it lent once it is written: go on in the next.
    if (!failed && sink.buffer != nullptr) {
      unsigned char* next = sink.buffer(sink.user);
      if (next != nullptr) out = next;
      else failed = true;
    }
  }
  out_len = 0;
  return !failed;
}

void Converter::State::OpenField(std::uint64_t start) {
  comp3 = true;
  field_start = start;
  LP = 0;
  pack.clear();
  spilled = false;
}

// Writes the closed field: its sign, then two characters for every byte but
// the last, then the last byte's high nibble.
void Converter::State::CloseField(unsigned char last) {
  Put(detail::ClosingSign(last));
  const bool ok = ForFieldBytes(*this, LP - 1, [this](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      Put(static_cast<unsigned char>(detail::NibbleChar(p[i] >> 4)));
      Put(static_cast<unsigned char>(detail::NibbleChar(p[i] & 0x0F)));
    }
  });
  if (!ok) failed = true;
  Put(static_cast<unsigned char>(detail::NibbleChar(last >> 4)));
  comp3 = false;
  if (pack.capacity() > kHoldMax) std::vector<unsigned char>().swap(pack);
}

void Converter::State::HoldFieldBytes(const unsigned char* p, std::size_t m) {
  LP += m;
  if (spilled) return;
  if (LP > hold_max && sink.read_back != nullptr) {
    spilled = true;
    return;
  }
  pack.insert(pack.end(), p, p + m);
}

void Converter::State::CloseHeldField(const unsigned char* p, std::size_t m) {
  HoldFieldBytes(p, m);
  CloseField(p[m - 1]);
}

// A field the input ended inside was never a field: its bytes are text.
void Converter::State::WriteOpenFieldAsText() {
  const bool ok = ForFieldBytes(*this, LP, [this](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char x = detail::kEbcdicToAscii[p[i]];
      Put(x == 0 ? opt.CharNULL : x);
    }
  });
  if (!ok) failed = true;
  comp3 = false;
}

void FeedScalar(Converter::State& s, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n && !s.failed; ++i) {
    const unsigned char a = p[i];
    if (!s.comp3 && StartComp3(a) == 'T') s.OpenField(s.offset);
    if (!s.comp3) {
      const unsigned char x = TrolvaneToAscii(a);
      s.Put(x == 0 ? s.opt.CharNULL : x);
    } else {
      s.HoldFieldBytes(&a, 1);
      if (EndComp3(a) == 'T') s.CloseField(a);
    }
    ++s.offset;
    if (s.opt.byte_max != 0 && ++s.byte_count >= s.opt.byte_max) {
      s.byte_count = 0;
      s.Put('\n');
    }
  }
}

const char* KernelName(Kernel k) {
  switch (k) {
    case Kernel::Best: return "best";
    case Kernel::Scalar: return "scalar";
    case Kernel::Swar: return "swar";
    case Kernel::Avx2: return "avx2";
    case Kernel::Avx512: return "avx512";
  }
  return "?";
}

std::vector<Kernel> AvailableKernels() {
  // Asked once, so that threads that ask at the same time agree and do not race.
  static const std::vector<Kernel> kernels = [] {
    std::vector<Kernel> ks{Kernel::Scalar, Kernel::Swar};
#if TROLVANE_X86
    if (cpu::Has(cpu::Features(TROLVANE_AVX2_FEATURES))) ks.push_back(Kernel::Avx2);
    if (cpu::Has(cpu::Features(TROLVANE_AVX512_FEATURES))) ks.push_back(Kernel::Avx512);
#endif
    return ks;
  }();
  return kernels;
}

// Best, or a kernel this machine lacks, becomes the best one it has.
Kernel Resolve(Kernel k) {
  const std::vector<Kernel> ks = AvailableKernels();
  if (k != Kernel::Best && std::find(ks.begin(), ks.end(), k) != ks.end()) return k;
  return ks.back();
}

FeedFn FeedFor(Kernel k) {
  switch (k) {
#if TROLVANE_X86
    case Kernel::Avx2: return FeedAvx2;
    case Kernel::Avx512: return FeedAvx512;
#endif
    case Kernel::Swar: return FeedSwar;
    default: return FeedScalar;
  }
}

Converter::Converter(const ConvertOptions& options, const Sink& sink) : s_(new State) {
  s_->opt = options;
  s_->sink = sink;
  if (sink.buffer != nullptr && sink.buffer_size != 0) {
    s_->out = sink.buffer(sink.user);
    s_->out_cap = sink.buffer_size;
  }
  if (s_->out == nullptr) {
    // No buffer lent: the sink is never asked again, and copies what it is given.
    s_->own_out.reset(new unsigned char[State::kOutCap + State::kSlack]);
    s_->out = s_->own_out.get();
    s_->sink.buffer = nullptr;
    s_->out_cap = State::kOutCap;
  }
  s_->kernel = Resolve(options.kernel);
  s_->feed = FeedFor(s_->kernel);
}

Converter::~Converter() = default;

Kernel Converter::kernel() const { return s_->kernel; }

std::uint64_t Converter::ReadBackFrom() const { return s_->comp3 ? s_->field_start : s_->offset; }

bool Converter::Feed(std::span<const unsigned char> in) {
  if (s_->failed) return false;
  if (!in.empty()) s_->feed(*s_, in.data(), in.size());
  return !s_->failed;
}

bool Converter::Finish() {
  if (s_->failed) return false;
  if (s_->comp3) s_->WriteOpenFieldAsText();
  return s_->Flush();
}

std::string ConvertBuffer(std::span<const unsigned char> in, const ConvertOptions& options) {
  struct Mem {
    std::span<const unsigned char> in;
    std::string out;
  } mem{in, {}};
  Sink sink;
  sink.user = &mem;
  sink.write = [](void* user, const unsigned char* data, std::size_t size) {
    static_cast<Mem*>(user)->out.append(reinterpret_cast<const char*>(data), size);
    return true;
  };
  // The input stays in memory, so long fields are read back from it rather than copied.
  sink.read_back = [](void* user, std::uint64_t off, unsigned char* dst, std::size_t size) {
    const auto& src = static_cast<Mem*>(user)->in;
    if (off > src.size() || size > src.size() - off) return false;
    std::memcpy(dst, src.data() + off, size);
    return true;
  };
  Converter cv(options, sink);
  cv.Feed(in);
  cv.Finish();
  return std::move(mem.out);
}

}  // namespace trolvane
