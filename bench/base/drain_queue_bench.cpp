// What a producer pays to hand an item to a drain queue: the cost every request pays for its
// log line. A drainer that keeps up, and one that is stalled (every push past the limit drops).

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/base.h"

namespace {

using Queue = tarn::DrainQueue<std::string>;

// Shared by the producer threads of one run; made by the first, closed by it after the rest.
std::unique_ptr<Queue> g_queue;
std::promise<void> g_release;
std::shared_future<void> g_released;

tarn::DrainOptions options(bool stalled) {
  tarn::DrainOptions o;
  o.threadName = "bench-drain";
  o.limits = {stalled ? 1024u : 1u << 20, 1u << 30};
  o.batchItems = 1u << 20;
  return o;
}

void pushes(benchmark::State& state, bool stalled) {
  if (state.thread_index() == 0) {
    g_release = std::promise<void>();
    g_released = g_release.get_future().share();
    g_queue = std::make_unique<Queue>(
        options(stalled),
        [stalled, released = g_released](std::vector<Queue::Entry>& batch, std::size_t) {
          if (stalled)
            released.wait_for(std::chrono::seconds(60));
          benchmark::DoNotOptimize(batch.data());
        });
  }
  const std::string line(80, 'x'); // about one log line
  std::size_t dropped = 0;
  for (auto _ : state)
    dropped += g_queue->push(std::string(line), line.size()) == Queue::Pushed::Dropped;
  state.counters["dropped"] =
      benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    g_release.set_value();
    g_queue->close(std::chrono::seconds(30));
    g_queue.reset();
  }
}

void BM_PushKeptUp(benchmark::State& state) {
  pushes(state, false);
}
void BM_PushStalled(benchmark::State& state) {
  pushes(state, true);
}

BENCHMARK(BM_PushKeptUp)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_PushStalled)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
