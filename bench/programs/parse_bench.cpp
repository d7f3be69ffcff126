// The parser at scale, in one run: chains of 1,000, 10,000 and 100,000 channels, each
// channel inheriting from the one before, each chain parsed in a process of its own
// (goals: 1,000 within 50 ms; time and peak memory growing at most twelve times per ten
// times the channels), programs of 10,000 and 100,000 lines of channels, selectors and
// actions (goal: ten times the lines within twelve times the time), and a program of
// 200,000 faulty lines parsed and reported in full and compact form (goal: within 2 s).
// Times are in CPU time of the parsing thread beside wall time: for the chains, the
// median of every sample of seven passes taking turns (3 samples a pass by default),
// each sample parsing as many channels as the longest chain holds (the 1,000-channel
// chain a hundred times), every process on one core; for the others, the fastest of the
// rounds. The machine's load is printed before and after. Exits 1 when a goal is missed.
//
//   build-bench/bench/programs/bench_program_parse [rounds] [chain|lines|faulty (all by default)] [lines]
//
// With "chain", the third argument is the longest chain (100,000 by default); the others
// are a tenth and a hundredth of it.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

#include "com/lists/lists_storage.h"
#include "programs/parser.h"

namespace {

using namespace zelvoh;

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string text;
  std::getline(in, text);
  return text;
}

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct timing {
  double cpu = 0;
  double wall = 0;
};

// The fastest round of each measure, the measures taking turns in every round so that
// they share the machine's load: on a shared machine the fastest round is the one least
// disturbed.
// A measure returns what it made, dropped once its time is taken: the time is that of
// the parse, not of freeing the program.
std::vector<timing> measure(int rounds, const std::vector<std::function<std::shared_ptr<void>()>>& measures) {
  std::vector<timing> best(measures.size(), timing{1e9, 1e9});
  for (int r = 0; r < rounds; r++) {
    for (size_t m = 0; m < measures.size(); m++) {
      const double cpu = threadSeconds();
      const auto wall = std::chrono::steady_clock::now();
      std::shared_ptr<void> made = measures[m]();
      best[m].wall = std::min(best[m].wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
      best[m].cpu = std::min(best[m].cpu, threadSeconds() - cpu);
    }
  }
  return best;
}

// "hh:mm:ss" of a second of the day.
std::string clockText(int second) {
  return fmt::format("{:02}:{:02}:{:02}", second / 3600 % 24, second / 60 % 60, second % 60);
}

// Channel c<i> inherits from c<i-1>; each has one selector of its own, one in two named.
std::string chainProgram(int channels) {
  std::string text = "#actors:\na1 = audio\n";
  for (int i = 0; i < channels; i++) {
    text += "#channel: c" + std::to_string(i) + (i == 0 ? "" : "<c" + std::to_string(i - 1)) + "\n";
    text += (i % 2 == 0 ? "$r" + std::to_string(i) + " = " : std::string()) + "* * * " + clockText(i * 60) + ">" +
            clockText(i * 60 + 30) + " {\na1 -> pause()\n}\n";
  }
  return text;
}

// About `lines` lines: channels of four selectors in families of ten (each inheriting
// from the one before), every selector of its own times.
std::string programOfLines(int lines) {
  std::string text = "#actors:\na1 = audio\nv1 = video\n";
  int written = 3, selector = 0;
  for (int c = 0; written < lines; c++) {
    text += "#channel: ch" + std::to_string(c) + (c % 10 == 0 ? "" : "<ch" + std::to_string(c - 1)) + "\n";
    written++;
    for (int s = 0; s < 4; s++, selector++) {
      text += "// selector " + std::to_string(selector) + "\n";
      text += (s == 0 ? "$v" + std::to_string(c % 10) + " = " : std::string()) + "* " +
              (s == 3 ? "sat" : "*") + " * " + clockText(selector % 86000) + ">" + clockText(selector % 86000 + 60) +
              " {\na1 -> pause()\nv1 -> idle()\n}\n\n";
      written += 6;
    }
  }
  return text;
}

// Faulty lines of several kinds: a selector with thousands of actions for one actor,
// unknown sections, unsupported actions, selectors equal to one another and repeated
// names, actions for an actor already served, invalid sequences.
std::string faultyProgram(int lines) {
  // One selector whose 50,000 actions all serve the same actor.
  std::string text = "#actors:\na1 = audio\n#channel: main\n* sun * * {\n";
  for (int i = 0; i < 50000; i++) text += "a1 -> idle()\n";
  text += "}\n";
  int written = 50005;
  for (int i = 0; written < lines; i++) {
    switch (i % 4) {
      case 0: text += "#bogus" + std::to_string(i) + "\n#channel: main\n"; written += 2; break;
      case 1: text += "* sat * * {\na1 -> dance()\na1 -> idle()\n}\n"; written += 4; break;
      case 2: text += "$dup = * * * " + clockText(i) + ">" + clockText(i + 1) + " {\na1 -> jump()\n}\n"; written += 3; break;
      case 3: text += "#sequence: s" + std::to_string(i) + "\nx y\n#channel: main\n"; written += 3; break;
    }
  }
  return text;
}

std::shared_ptr<void> parseOnce(com::ListsStorage& lists, const std::string& text, bool report, size_t& sink) {
  auto parser = std::make_shared<programs::Parser>(programs::NewParser("/nonexistent", "pid", &lists));
  (void)parser->ParseBytes(text, "/bench/main.grid", nullptr);
  sink += parser->Program->channels.size();
  if (report)
    sink += parser->TextualRepresentation(true, false).size() + parser->TextualRepresentation(false, true).size();
  return parser;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// What one chain cost, measured in a process of its own so that its peak memory is its
// own: the memory the process gained at its peak over the first parse, above what it held
// with the text ready (after a small parse has set up what every parse shares); and the
// times of one parse, a sample each.
struct chainCost {
  std::vector<double> cpu;
  std::vector<double> wall;
  long peakKiB = 0;
  double firstCpu = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Runs in the child: prints "peakKiB firstCpu" and then "cpu wall" of each sample, the
// times of one parse. After the first parse, on fresh pages (printed apart, and where the
// peak is taken), come `rounds` samples, each the mean of `repeats` parses. The parses of
// a sample are timed one by one and summed, so that freeing each program stays out of
// the time, and a short chain is repeated until a sample holds as many channels as the
// longest chain's, so that neither the timer nor one disturbance decides its time.
// The heap keeps what a parse frees, so that the later parses time the parse rather than
// the kernel handing the same pages over again (which costs far more on some virtual
// machines than the parse itself).
int chainChild(int channels, int rounds, int repeats) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most it takes
  com::ListsStorage lists;
  size_t sink = 0;
  (void)parseOnce(lists, chainProgram(3), false, sink);
  const std::string text = chainProgram(channels);
  malloc_trim(0);
  const long before = statusKiB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const timing first = measure(1, {[&] { return parseOnce(lists, text, false, sink); }})[0];
  const long peak = statusKiB("VmHWM") - before;
  std::printf("%ld %.9f", peak, first.cpu);
  for (int r = 0; r < rounds; r++) {
    timing sum;
    for (int k = 0; k < repeats; k++) {
      const timing one = measure(1, {[&] { return parseOnce(lists, text, false, sink); }})[0];
      sum.cpu += one.cpu;
      sum.wall += one.wall;
    }
    std::printf(" %.9f %.9f", sum.cpu / repeats, sum.wall / repeats);
  }
  std::printf("\n(%zu)\n", sink);
  return 0;
}

chainCost runChainChild(const char* self, int channels, int rounds, int repeats) {
  int out[2];
  if (pipe(out) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string n = std::to_string(channels), r = std::to_string(rounds), k = std::to_string(repeats);
  std::vector<char*> args{const_cast<char*>(self),      const_cast<char*>("--chain-child"), const_cast<char*>(n.c_str()),
                          const_cast<char*>(r.c_str()), const_cast<char*>(k.c_str()),      nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, size_t(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  chainCost cost;
  std::istringstream in(answer);
  in >> cost.peakKiB >> cost.firstCpu;
  for (double cpu = 0, wall = 0; in >> cpu >> wall;) {
    cost.cpu.push_back(cpu);
    cost.wall.push_back(wall);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || cost.cpu.size() != static_cast<size_t>(rounds)) {
    std::fprintf(stderr, "chain of %d channels: the measuring process failed (status %d)\n", channels, status);
    std::exit(2);
  }
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--chain-child")
    return chainChild(std::atoi(argv[2]), std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&only](const char* part) { return only.empty() || only == part; };
  std::printf("load before: %s\n", load().c_str());
  com::ListsStorage lists;
  bool ok = true;
  size_t sink = 0;

  if (runs("chain")) {
    const int longest = only == "chain" && argc > 3 ? std::max(1000, std::atoi(argv[3])) : 100000;
    const int sizes[] = {longest / 100, longest / 10, longest};
    const int chainRounds = argc > 1 ? rounds : 3;
    // Every measuring process on the core this one started on: the cores of a shared
    // virtual machine differ in speed from minute to minute, and chains compared on
    // different cores would compare the cores.
    const int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const bool pinned = cpu >= 0 && sched_setaffinity(0, sizeof one, &one) == 0;
    std::printf("chains measured on %s %d\n", pinned ? "core" : "any core, not pinned to", cpu);
    // Passes over the three chains taking turns, a few samples each: the speed of a
    // shared machine's core changes over a run, and this way each chain meets it often.
    // A chain's time is the median of all its samples.
    const int passes = 7;
    std::vector<chainCost> costs[3];
    for (int pass = 0; pass < passes; pass++)
      for (int k = 0; k < 3; k++)
        costs[k].push_back(runChainChild(argv[0], sizes[k], chainRounds, longest / sizes[k]));
    struct summary {
      double cpu, wall, firstCpu;
      long peakKiB;
    } mid[3];
    for (int k = 0; k < 3; k++) {
      std::vector<double> cpu, wall, first, peak, passCpu;
      for (const chainCost& c : costs[k]) {
        cpu.insert(cpu.end(), c.cpu.begin(), c.cpu.end());
        wall.insert(wall.end(), c.wall.begin(), c.wall.end());
        first.push_back(c.firstCpu);
        peak.push_back(double(c.peakKiB));
        passCpu.push_back(median(c.cpu));
      }
      mid[k] = {median(cpu), median(wall), median(first), static_cast<long>(median(peak))};
      std::printf("chain of %d channels: %.2f ms CPU, %.2f ms wall, peak memory +%ld KiB (first parse on fresh "
                  "pages: %.1f ms CPU; medians of %zu samples of %d parses in %d passes; per pass:",
                  sizes[k], mid[k].cpu * 1e3, mid[k].wall * 1e3, mid[k].peakKiB, mid[k].firstCpu * 1e3, cpu.size(),
                  longest / sizes[k], passes);
      for (const double t : passCpu) std::printf(" %.2f", t * 1e3);
      std::printf(")\n");
    }
    if (sizes[0] == 1000) {
      const bool thousandOk = mid[0].cpu <= 0.050;
      ok = ok && thousandOk;
      std::printf("chain of 1,000 channels within 50 ms: %s\n", thousandOk ? "ok" : "MISSED");
    }
    for (int k = 1; k < 3; k++) {
      const double time = mid[k].cpu / mid[k - 1].cpu;
      const double memory = double(mid[k].peakKiB) / double(std::max(1L, mid[k - 1].peakKiB));
      const bool growthOk = time <= 12 && memory <= 12;
      ok = ok && growthOk;
      std::printf("%d to %d channels: x%.1f time, x%.1f peak memory (goal <= x12 each) %s\n", sizes[k - 1], sizes[k],
                  time, memory, growthOk ? "ok" : "MISSED");
    }
  }
  if (runs("lines")) {
  const int base = argc > 3 ? std::max(100, std::atoi(argv[3])) : 10000;
  const std::string small = programOfLines(base), large = programOfLines(base * 10);
  const auto both = measure(rounds, {[&] { return parseOnce(lists, small, false, sink); },
                                     [&] { return parseOnce(lists, large, false, sink); }});
  const timing smallTime = both[0], largeTime = both[1];
  const double growth = largeTime.cpu / smallTime.cpu;
  const bool linearOk = growth <= 12;
  ok = ok && linearOk;
  std::printf("%d lines: %.1f ms CPU (%.1f wall); %d lines: %.1f ms CPU (%.1f wall); x%.1f time for x10 lines "
              "(goal <= x12) %s\n",
              base, smallTime.cpu * 1e3, smallTime.wall * 1e3, base * 10, largeTime.cpu * 1e3, largeTime.wall * 1e3, growth,
              linearOk ? "ok" : "MISSED");

  }
  if (runs("faulty")) {
  const std::string faulty = faultyProgram(200000);
  const timing faultyTime = measure(std::min(rounds, 3), {[&] { return parseOnce(lists, faulty, true, sink); }})[0];
  const bool faultyOk = faultyTime.cpu <= 2.0;
  ok = ok && faultyOk;
  std::printf("200,000 faulty lines parsed and reported: %.0f ms CPU, %.0f ms wall (goal <= 2 s) %s\n",
              faultyTime.cpu * 1e3, faultyTime.wall * 1e3, faultyOk ? "ok" : "MISSED");

  }
  std::printf("load after: %s\n(%zu)\n", load().c_str(), sink);
  return ok ? 0 : 1;
}
