// A map from 64-bit hashes to values in one flat table (open addressing, linear probing, removal
// by shifting the run back), for the preview's view of the disk, which looks up and updates a few
// keys for every entry of lists of a million: no node per key and no division per look.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velloran {

template <typename V>
class HashSlots {
 public:
  [[nodiscard]] bool Empty() const { return m_size == 0; }
  [[nodiscard]] std::size_t Size() const { return m_size; }
  void Clear() {
    m_slots.clear();
    m_size = 0;
    m_shift = 64;
  }

  V* Find(std::uint64_t key) { return const_cast<V*>(std::as_const(*this).Find(key)); }
  const V* Find(std::uint64_t key) const {
    if (m_slots.empty()) return nullptr;
    for (std::size_t i = Home(key);; i = Next(i)) {
      const Slot& s = m_slots[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  [[nodiscard]] bool Contains(std::uint64_t key) const { return Find(key) != nullptr; }

  // The value of key, made (value-initialised) when absent.
  V& operator[](std::uint64_t key) {
    if ((m_size + 1) * 4 > m_slots.size() * 3) Grow();
    std::size_t i = Home(key);
    for (; m_slots[i].used; i = Next(i))
      if (m_slots[i].key == key) return m_slots[i].value;
    m_slots[i].used = true;
    m_slots[i].key = key;
    m_slots[i].value = V();
    ++m_size;
    return m_slots[i].value;
  }

  bool Erase(std::uint64_t key) {
    if (m_slots.empty()) return false;
    std::size_t i = Home(key);
    for (; m_slots[i].used; i = Next(i))
      if (m_slots[i].key == key) break;
    if (!m_slots[i].used) return false;
    // Later members of the run move back into the hole when their home lies at or before it.
    for (std::size_t j = Next(i);; j = Next(j)) {
      Slot& s = m_slots[j];
      if (!s.used) break;
      const std::size_t home = Home(s.key);
      const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (between) continue;
      m_slots[i].key = s.key;
      m_slots[i].value = std::move(s.value);
      i = j;
    }
    m_slots[i].used = false;
    m_slots[i].value = V();
    --m_size;
    return true;
  }

  template <typename F>
  void ForEach(F&& f) {
    for (Slot& s : m_slots)
      if (s.used) f(s.key, s.value);
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    V value{};
    bool used = false;
  };
  std::size_t Home(std::uint64_t key) const {
    // Fibonacci hashing: the top bits of the product spread keys that differ anywhere.
    return m_shift >= 64 ? 0 : static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift);
  }
  std::size_t Next(std::size_t i) const { return (i + 1) & (m_slots.size() - 1); }
  void Grow() {
    std::vector<Slot> old = std::move(m_slots);
    const std::size_t size = old.empty() ? 16 : old.size() * 2;
    m_slots.assign(size, Slot());
    m_shift = 64;
    for (std::size_t s = size; s > 1; s >>= 1) --m_shift;
    m_size = 0;
    for (Slot& s : old)
      if (s.used) (*this)[s.key] = std::move(s.value);
  }

  std::vector<Slot> m_slots;
  std::size_t m_size = 0;
  int m_shift = 64;
};

}  // namespace velloran
