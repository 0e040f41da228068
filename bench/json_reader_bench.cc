// Decode throughput and peak memory of the request reader on large documents. The documents go
// through the entry the tool itself uses (intake::ReadRequest), fed from memory in 64 KiB reads
// as a pipe hands them out. Each document is one long "compvalue": mostly ASCII text with some
// escapes and multi-byte characters.
//
// Usage: json_reader_bench [MiB ...]   (default: 1 16 128; build Release)
//
// Each size runs in a child process of its own. "cold" is the first read there, as the tool makes
// it, with every page of the read buffer and of the decoded value fresh from the OS; "warm" is
// the best of later reads that reuse memory the process already has, which is the reader's own
// speed. Peak memory is the growth of the resident high-water mark during the cold read over the
// resident size once the document is in memory: what reading adds (the read buffer and the
// decoded value), not the document it is fed. Linux only (fork, /proc, mallopt).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_system.h"
#include "intake/json_reader.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

// Standard input served from a document in memory, 64 KiB a read, without copying it first.
class MemoryStdin : public fakes::FakeSystem {
 public:
  explicit MemoryStdin(std::string_view document) : document_(document) {}
  Result<std::size_t> ReadStdin(std::span<char> buffer) override {
    const std::size_t n =
        std::min({buffer.size(), std::size_t{64 * 1024}, document_.size() - pos_});
    std::memcpy(buffer.data(), document_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view document_;
  std::size_t pos_ = 0;
};

// About `size` bytes: a region parameter and one long plain_content. Each 1 KiB of the value
// holds 982 bytes of ASCII text, a few escapes and a few two- to four-byte characters.
std::string MakeDocument(std::size_t size) {
  std::string block;
  while (block.size() < 982) block += "The quick brown fox jumps over the lazy dog. ";
  block.resize(982);
  block += "\\n\\t\\\"q\\\" \\u00e9\\u20ac caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ";
  block.resize(1024, '.');
  const std::string head = R"({"params":[{"inputname":"region","compvalue":"eu-west-1"},)"
                           R"({"inputname":"plain_content","compvalue":")";
  const std::string tail = "\"}]}";
  std::string document;
  document.reserve(size + block.size());
  document += head;
  while (document.size() + block.size() + tail.size() <= size) document += block;
  document += tail;
  return document;
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

std::size_t ValueSize(const Result<intake::Input>& input) {
  if (!input || input->Params.size() != 2) {
    std::fprintf(stderr, "decode failed: %s\n",
                 input ? "wrong params" : input.error().text.c_str());
    std::exit(1);
  }
  return input->Params[1].CompValue.size();
}

double SecondsToRead(std::string_view document) {
  MemoryStdin sys(document);
  const auto start = std::chrono::steady_clock::now();
  Result<intake::Input> input = intake::ReadRequest(sys);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ValueSize(input);
  return took.count();
}

void Measure(std::size_t mib) {
  const std::string document = MakeDocument(mib * kMiB);
  const double doc_mib = static_cast<double>(document.size()) / kMiB;

  // Cold: the first read in a fresh process, as the tool does it, memory taken fresh from the
  // OS. The document is resident before the baseline is taken.
  const bool reset = ResetPeak();
  const long before_kib = StatusKiB(reset ? "VmRSS:" : "VmHWM:");
  const double cold = SecondsToRead(document);
  const long peak_kib = StatusKiB("VmHWM:");
  const double growth_mib = static_cast<double>(peak_kib - before_kib) / 1024;

  // Warm: the reader's own speed. Freed memory stays with the process and is reused, so the
  // OS's cost of handing out fresh pages drops out. Best of several runs, 512 MiB or more in all.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  SecondsToRead(document);
  const int runs =
      static_cast<int>(std::clamp<std::size_t>(512 / std::max<std::size_t>(mib, 1), 3, 200));
  double warm = 1e30;
  for (int i = 0; i < runs; ++i) warm = std::min(warm, SecondsToRead(document));

  std::printf("%8.1f MiB  %9.0f MiB/s  %9.0f MiB/s  +%7.1f MiB = %4.2fx document\n", doc_mib,
              doc_mib / cold, doc_mib / warm, growth_mib, growth_mib / doc_mib);
}

// How fast this machine hands out fresh memory. A cold read touches every page of its buffer
// and of the decoded value for the first time, twice the document in all, so half this rate
// bounds it.
void MeasureFirstTouch() {
  const std::size_t size = 128 * kMiB;
  char* memory = static_cast<char*>(std::malloc(size));
  const auto start = std::chrono::steady_clock::now();
  std::memset(memory, 1, size);
  asm volatile("" : : "r"(memory) : "memory");  // the stores must happen
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("first touch of fresh memory on this machine: %.0f MiB/s\n", 128 / took.count());
  std::free(memory);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {1, 16, 128};
  std::printf("    document     cold decode    warm decode   peak RSS added by reading\n");
  std::fflush(stdout);
  for (const std::size_t mib : sizes) {
    const pid_t child = fork();
    if (child == 0) {
      Measure(mib);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  MeasureFirstTouch();
  return 0;
}
