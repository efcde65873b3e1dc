// Start-up cost of the persisted settings: the kit reads its six settings and writes five of them back
// unchanged at every launch, which must stay well under a millisecond.
#include <TelvoAds/core/TelvoDefaults.h>
#include <TelvoAds/platform/foundation/UserDefaults.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using telvo::TelvoDefaults;
using telvo::platform::UserDefaults;

// A temporary folder whose defaults file is seeded with all six settings, so that each benchmark
// reads and writes a populated file rather than an empty one. The destructor removes the folder
// and the file with it.
struct SeededFolder {
  SeededFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telvo-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    file = folder / "defaults.json";
    TelvoDefaults defaults(std::make_shared<UserDefaults>(file));
    defaults.setUID("01ARZ3NDEKTSV4RRFFQ69G5FAV");
    defaults.setDisplayTag(std::string(1204, 'x'));
    defaults.setDisplayTagMacro("<%= data.markup %>");
    defaults.setCachedAppKey("app-key");
    defaults.setLastConfigAt(1700000000000);
    defaults.setActive(true);
  }
  ~SeededFolder() { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
  std::filesystem::path file;
};

// Times one launch of the persisted settings, which is what the goal at the top of the file is
// about.
void BM_LaunchLoadReadAndWriteBack(benchmark::State& state) {
  SeededFolder seeded;
  for (auto _ : state) {
    // Each iteration builds a fresh store on the same file, as a new launch does. It then writes
    // five settings back with the values just read; the cached app key is only read.
    TelvoDefaults defaults(std::make_shared<UserDefaults>(seeded.file));
    defaults.setUID(defaults.uid());
    defaults.setDisplayTag(defaults.displayTag().value_or(""));
    defaults.setDisplayTagMacro(defaults.displayTagMacro().value_or(""));
    defaults.setLastConfigAt(defaults.lastConfigAt());
    defaults.setActive(defaults.active());
    benchmark::DoNotOptimize(defaults.cachedAppKey());
  }
}
BENCHMARK(BM_LaunchLoadReadAndWriteBack)->Unit(benchmark::kMicrosecond);

// The store is built once outside the loop, so only the write is timed.
void BM_UnchangedWrite(benchmark::State& state) {
  SeededFolder seeded;
  TelvoDefaults defaults(std::make_shared<UserDefaults>(seeded.file));
  // The value written equals the seeded one, so this measures a write that changes nothing.
  for (auto _ : state) defaults.setLastConfigAt(1700000000000);
}
BENCHMARK(BM_UnchangedWrite);

}  // namespace

BENCHMARK_MAIN();
