// Bookmark model timings on generated trees: folders of 20-200 items up to six deep, with 1% edits
// on each side, and one flat folder of 10,000 bookmarks. Run with --memory_report for the heap
// and peak resident size of a 100,000-node merge instead, or with
//   --profile <operation> <size> <edition> <repetitions>
// (operation: from_xml, to_xml, equal, diff, merge or all; size 0: the flat folder) to run one operation
// alone under a profiler (perf record, valgrind --tool=callgrind).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/tree_merge.h"
#include "tests/bookmarks/tree_gen.h"

using namespace Core_Bookmarks;

namespace {

struct Fixture {
  BookmarkNode base, theirs, mine;
  size_t nodes = 0;
  mutable std::string text;  // theirs as XML, made when first needed

  // Serialising on the first call keeps that cost out of BM_FromXmlText's timed loop, and every
  // later call returns the same cached string.
  const std::string& xml() const {
    if (text.empty()) to_xml_text(theirs, text);
    return text;
  }
};

// Counts every node, the root included: a root with two childless children gives 3.
size_t count_nodes(const BookmarkNode& n) {
  size_t total = 1;
  for (const BookmarkNode& c : n.children) total += count_nodes(c);
  return total;
}

// size 0 stands for the flat folder.
const Fixture& fixture(size_t size) {
  // Keyed by size and never emptied, so each size's trees are generated once per process and
  // shared by every benchmark, --profile and --memory_report; the slot reference stays valid
  // because std::map does not move its elements on insertion.
  static std::map<size_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[size];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    // The seed depends only on the size, so a size gets the same trees on every run; size 0 seeds
    // 17.
    std::mt19937_64 rng(size + 17);
    rqtest::TreeShape shape;
    shape.long_guids = true;
    if (size == 0) {
      shape.nodes = 0;
      shape.flat_folder = 10000;
    } else {
      shape.nodes = size;
      shape.min_items = 20;
      shape.max_items = 200;
      shape.max_depth = 6;
    }
    slot->base = rqtest::random_tree(rng, shape);
    slot->nodes = count_nodes(slot->base);
    // One percent of the node count, rounded down: 10,050 nodes give 100 edits on each side, and
    // fewer than 100 nodes give none.
    const int edits = static_cast<int>(slot->nodes / 100);
    // Both edit sets draw from the same generator, theirs first, so swapping these two lines
    // changes both trees.
    slot->theirs = rqtest::random_edits(slot->base, rng, edits, "t");
    slot->mine = rqtest::random_edits(slot->base, rng, edits, "m");
  }
  return *slot;
}

void label(benchmark::State& state, const Fixture& f) {
  state.counters["nodes"] = static_cast<double>(f.nodes);
  // Items are iterations times nodes, so the reported item rate is nodes per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.nodes));
}

void BM_FromXmlText(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  const std::string& text = f.xml();
  for (auto _ : state) {
    BookmarkNode out;
    // Passing the return value through DoNotOptimize keeps the compiler from dropping the parse.
    benchmark::DoNotOptimize(from_xml_text(text, out));
  }
  label(state, f);
}

void BM_ToXmlText(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text;
    to_xml_text(f.theirs, text);
    benchmark::DoNotOptimize(text.data());
  }
  label(state, f);
}

// Equal trees: the comparison walks everything.
void BM_TreesEqual(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  const int kind = static_cast<int>(state.range(1));
  // The copy is made before the loop, so only the comparison is timed; an unequal result ends the
  // run with an error instead of timing an early exit.
  const BookmarkNode copy = f.theirs;
  for (auto _ : state) {
    const bool equal = trees_equal(f.theirs, copy, kind);
    if (!equal) state.SkipWithError("copies differ");
    benchmark::DoNotOptimize(equal);
  }
  label(state, f);
}

void BM_Diff(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ChangeList list;
    // Diffs mine against base; a fresh list each iteration puts its allocation inside the timing.
    diff(f.mine, f.base, list, static_cast<int>(state.range(1)));
    benchmark::DoNotOptimize(list.data());
  }
  label(state, f);
}

void BM_Merge(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  // Built once outside the loop, so only merge and the release of out are timed.
  const MergeInput in{f.theirs, f.base, f.mine, false};
  for (auto _ : state) {
    BookmarkNode out;
    merge(in, out, static_cast<int>(state.range(1)));
    benchmark::DoNotOptimize(out.children.data());
  }
  label(state, f);
}

// Not an operation of the model: one plain copy of a tree (and its release), the cheapest pass
// over every node. Its growth from 10k to 100k nodes is what the memory of this machine does to any
// linear pass over trees of this size, against which the operations above can be read.
void BM_CopyTree(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    BookmarkNode copy = f.theirs;
    benchmark::DoNotOptimize(copy.children.data());
  }
  label(state, f);
}

void sizes(benchmark::internal::Benchmark* b) {
  // Size 0 selects the flat folder of 10,000 bookmarks.
  for (int64_t n : {1000, 10000, 100000, 0}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

void sizes_and_editions(benchmark::internal::Benchmark* b) {
  // Each edition with each of the four sizes gives eight runs per benchmark, the edition arriving
  // as range(1).
  for (int64_t kind : {ClientFirefox, ClientIE})
    for (int64_t n : {1000, 10000, 100000, 0}) b->Args({n, kind});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FromXmlText)->Apply(sizes);
BENCHMARK(BM_ToXmlText)->Apply(sizes);
BENCHMARK(BM_TreesEqual)->Apply(sizes_and_editions);
BENCHMARK(BM_Diff)->Apply(sizes_and_editions);
BENCHMARK(BM_Merge)->Apply(sizes_and_editions);
BENCHMARK(BM_CopyTree)->Apply(sizes);

long peak_kb() {
  rusage usage{};
  // On Linux ru_maxrss is in kilobytes and is a high-water mark, so each printed figure is the
  // largest resident size so far, not the current one.
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Bytes currently allocated through glibc malloc.
size_t heap_bytes() { return mallinfo2().uordblks; }

size_t text_bytes(const BookmarkNode& n) {
  // Capacities rather than sizes, so reserved but unused string space counts too; the wide fields
  // are scaled by sizeof(wchar_t).
  size_t total = n.guid.capacity() + n.url.capacity() + n.feedurl.capacity() + n.iconfile.capacity() +
                 sizeof(wchar_t) * (n.name.capacity() + n.description.capacity() + n.tag.capacity() + n.keyword.capacity());
  for (const BookmarkNode& c : n.children) total += text_bytes(c);
  return total;
}

int memory_report() {
  const Fixture& f = fixture(100000);
  std::printf("nodes: %zu\n", f.nodes);
  std::printf("peak resident with the three generated trees: %ld KiB\n", peak_kb());

  const size_t before = heap_bytes();
  const MergeInput in{f.theirs, f.base, f.mine, false};
  // The heap growth across building the merge input, divided by three, is reported as one tree.
  const size_t tree = (heap_bytes() - before) / 3;
  const size_t strings = text_bytes(in.theirs);
  std::printf("one tree: %zu bytes on the heap, %.0f per node, of which %.0f per node outside string storage "
              "(record %zu bytes)\n",
              tree, double(tree) / f.nodes, double(tree > strings ? tree - strings : 0) / f.nodes, sizeof(BookmarkNode));
  std::printf("peak resident with the merge input copied: %ld KiB\n", peak_kb());

  // merged, text and read stay alive until the return, so each later peak includes everything made
  // before it.
  BookmarkNode merged;
  merge(in, merged, ClientFirefox);
  std::printf("peak resident after merge (result kept): %ld KiB\n", peak_kb());
  std::string text;
  to_xml_text(merged, text);
  std::printf("peak resident after to_xml_text (%zu bytes of text): %ld KiB\n", text.size(), peak_kb());
  BookmarkNode read;
  from_xml_text(text, read);
  std::printf("peak resident after from_xml_text: %ld KiB\n", peak_kb());
  return 0;
}

int profile(const std::string& op, size_t size, int kind, int reps) {
  const Fixture& f = fixture(size);
  // The fixture and its XML are built before any repetition, so a profiler sees them as setup
  // beside the operation.
  const std::string& text = f.xml();
  const BookmarkNode copy = f.theirs;
  const MergeInput in{f.theirs, f.base, f.mine, false};
  // Each result is added here and printed at the end, so the repeated work is used.
  size_t sink = 0;
  // Runs the five operations in turn through separate calls with the same arguments, returning 2
  // as soon as one fails.
  if (op == "all") {
    for (const char* each : {"from_xml", "to_xml", "equal", "diff", "merge"})
      if (profile(each, size, kind, reps) != 0) return 2;
    return 0;
  }
  for (int r = 0; r < reps; ++r) {
    if (op == "from_xml") {
      BookmarkNode out;
      sink += from_xml_text(text, out);
    } else if (op == "to_xml") {
      std::string out;
      to_xml_text(f.theirs, out);
      sink += out.size();
    } else if (op == "equal") {
      sink += trees_equal(f.theirs, copy, kind);
    } else if (op == "diff") {
      ChangeList list;
      diff(f.mine, f.base, list, kind);
      sink += list.size();
    } else if (op == "merge") {
      BookmarkNode out;
      merge(in, out, kind);
      sink += out.children.size();
    } else {
      std::fprintf(stderr, "unknown operation %s\n", op.c_str());
      return 2;
    }
  }
  std::printf("%s nodes=%zu reps=%d result=%zu\n", op.c_str(), f.nodes, reps, sink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory_report") == 0) return memory_report();
    // Checked before benchmark::Initialize, which would reject these flags; --profile without four
    // following words falls through to it, and a size that does not parse becomes 0, the flat
    // folder.
    if (std::strcmp(argv[i], "--profile") == 0 && i + 4 < argc)
      return profile(argv[i + 1], std::strtoul(argv[i + 2], nullptr, 10), std::atoi(argv[i + 3]), std::atoi(argv[i + 4]));
  }
  benchmark::Initialize(&argc, argv);
  // Any leftover argument ends the run with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
