// Replays a fuzz target's corpus (seeds and the inputs of past findings) as a normal test, so every
// finding stays fixed in builds without libFuzzer. The target aborts on a broken property.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzReplay, CorpusPasses) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(HOPGATE_REPLAY_DIR)) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().string());
    std::ifstream f(e.path(), std::ios::binary);
    const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    ++n;
  }
  EXPECT_GT(n, 0u);
}
