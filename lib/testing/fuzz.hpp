// Shared pieces of the fuzz targets and of the bounded random tests that replay them in the
// test suites: a seed list, a byte mutator driven by a fixed seed, and the libFuzzer entry.
//
// A target is one function `void(std::string_view)` that feeds its input to a parser the way the
// program does and aborts (a failed check, a stray exception) when an invariant breaks. The same
// function runs under libFuzzer (KOLVARINE_FUZZ_TARGET below) and in the suite
// (losowe_proby), so every CI run replays the seeds and a fixed set of mutations of them.
#pragma once

#include <stdlib.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvarine::fuzz {

// Stops the process with a message: libFuzzer and the test suite both report it as a failure
// together with the input that caused it.
[[noreturn]] inline void naruszenie(const char* co) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", co);
  std::abort();
}

inline void sprawdz(bool warunek, const char* co) {
  if (!warunek) naruszenie(co);
}

// The whole text of a file, or "" when it cannot be read (fixtures read as seeds).
inline std::string plik(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own below the temporary folder, removed with the object (targets that read
// files write each input into one).
class folder_tymczasowy {
 public:
  explicit folder_tymczasowy(const char* przedrostek) {
    std::string wzor =
        (std::filesystem::temp_directory_path() / (std::string(przedrostek) + "-XXXXXX")).string();
    if (!mkdtemp(wzor.data())) naruszenie("no temporary folder");
    sciezka_ = wzor;
  }
  ~folder_tymczasowy() {
    std::error_code ec;
    std::filesystem::remove_all(sciezka_, ec);
  }
  folder_tymczasowy(const folder_tymczasowy&) = delete;
  folder_tymczasowy& operator=(const folder_tymczasowy&) = delete;
  const std::filesystem::path& sciezka() const { return sciezka_; }

 private:
  std::filesystem::path sciezka_;
};

inline void zapisz_plik(const std::filesystem::path& p, std::string_view tresc) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(tresc.data(), static_cast<std::streamsize>(tresc.size()));
}

// An input that stands for several files: parts separated by two zero bytes, each a kind byte
// and the file's content (empty parts skipped).
inline constexpr std::string_view kRozdzielacz("\0\0", 2);
inline std::vector<std::pair<unsigned char, std::string_view>> czesci(std::string_view wejscie) {
  std::vector<std::pair<unsigned char, std::string_view>> out;
  for (std::size_t od = 0; od <= wejscie.size();) {
    std::size_t koniec = wejscie.find(kRozdzielacz, od);
    if (koniec == std::string_view::npos) koniec = wejscie.size();
    const std::string_view czesc = wejscie.substr(od, koniec - od);
    od = koniec + kRozdzielacz.size();
    if (!czesc.empty()) out.emplace_back(static_cast<unsigned char>(czesc[0]), czesc.substr(1));
  }
  return out;
}

// Input with a leading selector byte: which of the target's parsers gets the rest.
inline std::string z_wyborem(std::uint8_t wybor, std::string_view tekst) {
  std::string out(1, static_cast<char>(wybor));
  out += tekst;
  return out;
}

// One mutation round of a text: pieces of the format inserted, runs erased or duplicated, bytes
// replaced, or a part of another seed spliced in.
inline std::string mutuj(std::mt19937& rng, std::string text, const std::vector<std::string>& kawalki,
                         const std::vector<std::string>& nasiona) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int rundy = 1 + static_cast<int>(pick(5));
  for (int r = 0; r < rundy; ++r) {
    // The selector byte (position 0) is left alone more often than not, so that each parser
    // keeps getting mutations of its own seeds.
    const std::size_t od = text.size() > 1 ? 1 : 0;
    const std::size_t pos = od + (text.size() > od ? pick(text.size() - od + 1) : 0);
    switch (pick(6)) {
      case 0:
        if (!kawalki.empty()) text.insert(std::min(pos, text.size()), kawalki[pick(kawalki.size())]);
        break;
      case 1:
        if (pos < text.size()) text.erase(pos, pick(16) + 1);
        break;
      case 2:
        if (pos < text.size()) text[pos] = static_cast<char>(pick(256));
        break;
      case 3:
        if (pos < text.size()) {
          const std::string run = text.substr(pos, pick(32) + 1);
          for (std::size_t i = 0, n = pick(4) + 1; i < n; ++i) text.insert(pos, run);
        }
        break;
      case 4:
        if (!nasiona.empty()) {
          const std::string& inne = nasiona[pick(nasiona.size())];
          if (!inne.empty()) {
            const std::size_t a = pick(inne.size());
            text.insert(std::min(pos, text.size()), inne.substr(a, pick(64) + 1));
          }
        }
        break;
      default:
        if (pos < text.size()) text.resize(pos);
    }
  }
  return text;
}

// The bounded random run of the suites: every seed as it is, then `proby` mutations of seeds
// chosen in turn, all from the fixed `ziarno`, so every run replays the same inputs.
template <typename Cel>
void losowe_proby(const std::vector<std::string>& nasiona, const std::vector<std::string>& kawalki, int proby,
                  std::uint32_t ziarno, Cel&& cel) {
  for (const auto& s : nasiona) cel(std::string_view(s));
  if (nasiona.empty()) return;
  std::mt19937 rng(ziarno);
  for (int i = 0; i < proby; ++i) {
    const std::string wejscie =
        mutuj(rng, nasiona[static_cast<std::size_t>(i) % nasiona.size()], kawalki, nasiona);
    cel(std::string_view(wejscie));
  }
}

// Writes the seeds as files seed-NNN into `folder` (created), for libFuzzer's first corpus.
inline void zapisz_nasiona(const std::filesystem::path& folder, const std::vector<std::string>& nasiona) {
  std::filesystem::create_directories(folder);
  for (std::size_t i = 0; i < nasiona.size(); ++i) {
    char nazwa[32];
    std::snprintf(nazwa, sizeof nazwa, "seed-%03zu", i);
    std::ofstream(folder / nazwa, std::ios::binary) << nasiona[i];
  }
}

}  // namespace kolvarine::fuzz

// The libFuzzer entry of a target: `cel` gets every input; with KOLVARINE_FUZZ_SEEDS set to a
// folder, the seeds of `nasiona()` are written there once at start (scripts/fuzz.sh does this).
// An empty input runs once at start, so that a target's one-time set-up (a database, a folder)
// does not count against the time limit of the first input.
#define KOLVARINE_FUZZ_TARGET(cel, nasiona)                                           \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    if (const char* folder = std::getenv("KOLVARINE_FUZZ_SEEDS"))                     \
      kolvarine::fuzz::zapisz_nasiona(folder, nasiona());                             \
    cel(std::string_view());                                                          \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    cel(std::string_view(reinterpret_cast<const char*>(data), size));                 \
    return 0;                                                                         \
  }
