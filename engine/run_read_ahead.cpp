#include "engine/run_read_ahead.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace velloran {

namespace {

// Entries handed over ahead of the one being treated: enough to keep a few lookups in flight on a
// cold disk, few enough that a stop or a changed list wastes little.
constexpr int kDistance = 64;
std::atomic<int> g_threads{-1};

}  // namespace

void SetRunReadAheadThreads(int threads) { g_threads = threads; }

ListReadAhead::ListReadAhead(EntryList& list, int count) : m_list(list), m_count(count) {}

void ListReadAhead::Before(int i, bool firstBlocks) {
  // Looking up names alone does not pay: the run's renames and the workers' lookups in the same
  // folder wait on each other, and measured both warm and cold the run got slower. Only the first
  // blocks of the photo-date scan, read from the disk by the run itself one file at a time, are
  // worth reading ahead.
  if (!firstBlocks || m_off) return;
  if (!m_prefetcher) {
    const int threads = g_threads < 0 ? DefaultPrefetchThreads() : g_threads.load();
    if (threads <= 0 || m_count <= 1) {
      m_off = true;
      return;
    }
    m_prefetcher = std::make_unique<Prefetcher>(threads, kDistance);
  }
  const int end = std::min(m_count, i + 1 + kDistance);
  if (m_next <= i) m_next = i + 1;
  try {
    for (; m_next < end; ++m_next)
      if (!m_prefetcher->Ahead(m_list.At(m_next), firstBlocks)) break;
  } catch (const std::out_of_range&) {
    m_prefetcher.reset();
    m_off = true;
  }
}

}  // namespace velloran
