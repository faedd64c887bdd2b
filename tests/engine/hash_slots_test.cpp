#include "engine/hash_slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

namespace velloran {
namespace {

// Random puts, looks and removals against std::unordered_map, with keys drawn from a small range
// so that runs collide, wrap around the table's end and are shifted back by removals.
TEST(HashSlots, BehavesAsAMapUnderPutsAndRemovals) {
  std::mt19937_64 random(7);
  for (const std::uint64_t range : {8ull, 300ull, 5000ull}) {
    SCOPED_TRACE(range);
    HashSlots<std::string> slots;
    std::unordered_map<std::uint64_t, std::string> model;
    for (int step = 0; step < 60000; ++step) {
      // Keys spaced by 2^58 land on few home slots of a small table.
      const std::uint64_t key = (random() % range) * (range == 8 ? (1ull << 58) : 1ull);
      switch (random() % 3) {
        case 0:
          slots[key] = std::to_string(step);
          model[key] = std::to_string(step);
          break;
        case 1:
          ASSERT_EQ(slots.Erase(key), model.erase(key) == 1);
          break;
        default: {
          const std::string* found = slots.Find(key);
          const auto it = model.find(key);
          ASSERT_EQ(found != nullptr, it != model.end());
          if (found) {
            ASSERT_EQ(*found, it->second);
          }
        }
      }
      ASSERT_EQ(slots.Size(), model.size());
    }
    std::size_t seen = 0;
    slots.ForEach([&](std::uint64_t k, const std::string& v) {
      ++seen;
      EXPECT_EQ(model.at(k), v);
    });
    EXPECT_EQ(seen, model.size());
  }
}

}  // namespace
}  // namespace velloran
