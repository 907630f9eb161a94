// Kernel benchmark: every slot under the portable table and under every kernel
// set this processor has that replaces it, on lines of 1920 samples, in samples
// per second. A table at the end gives each set's ratio to the portable kernel,
// both measured in this run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec_kernels.h"
#include "kernel_cases.h"
#include "packed_kernels.h"

namespace
{

using namespace sorvane_test;

constexpr uint32_t line_samples = 1920;

struct variant {
    const kernel_case *c;
    const char *family;
    std::string set; // "C" for the portable kernel
    sorvane_simd_funcs table;
};

// The case's length whose samples come nearest a line, and how many calls
// cover one line (single groups and short precinct runs take several).
void line_length(const kernel_case &c, uint32_t &n, uint32_t &calls)
{
    auto distance = [&](uint32_t l) {
        return std::abs(static_cast<long>(l * c.samples_per_n) - static_cast<long>(line_samples));
    };
    n = c.lengths.front();
    for (uint32_t l : c.lengths)
        if (distance(l) < distance(n))
            n = l;
    calls = std::max(1u, line_samples / (n * c.samples_per_n));
}

// A call's buffers in one arena, each on a 4 KiB boundary plus a stagger of
// five cache lines per buffer: where heap blocks happen to land, loads and
// stores 4 KiB apart would alias and make runs of the same kernel differ.
struct arena {
    std::vector<uint8_t> storage;
    std::vector<void *> pointers;

    arena(const kernel_case &c, uint32_t n)
    {
        std::mt19937 rng(1);
        const layout exact = {"exact", 0, false};
        auto buffers = make_buffers(c.args, n, pattern::random, exact, rng);
        std::vector<size_t> offsets;
        size_t end = 0;
        for (size_t i = 0; i < buffers.size(); i++) {
            offsets.push_back(((end + 4095) & ~size_t{4095}) + 320 * i);
            end = offsets.back() + buffers[i].bytes.size();
        }
        storage.resize(end + 4096);
        const auto at = reinterpret_cast<uintptr_t>(storage.data());
        uint8_t *base = storage.data() + ((4096 - at % 4096) % 4096);
        for (size_t i = 0; i < buffers.size(); i++) {
            std::copy(buffers[i].bytes.begin(), buffers[i].bytes.end(), base + offsets[i]);
            pointers.push_back(base + offsets[i] + c.args[i].pre * buffers[i].esize);
        }
    }
};

void run_variant(benchmark::State &state, const variant *v)
{
    uint32_t n, calls;
    line_length(*v->c, n, calls);
    arena a(*v->c, n);
    void *const *p = a.pointers.data();
    for (auto _ : state) {
        for (uint32_t k = 0; k < calls; k++)
            benchmark::DoNotOptimize(v->c->run(v->table, {p}, n));
        benchmark::ClobberMemory();
    }
    v->table.emms();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n * v->c->samples_per_n *
                            calls);
}

std::string bench_name(const variant &v)
{
    char slot[8];
    std::snprintf(slot, sizeof(slot), "%03u_", v.c->slot);
    std::string name = slot + v.c->name + "/" + v.set;
    for (char &ch : name)
        if (ch == ' ')
            ch = '_';
    return name;
}

// Keeps every run's rate; the ratio table takes the median of the
// repetitions (--benchmark_repetitions), which a busy machine needs.
class ratio_reporter : public benchmark::ConsoleReporter
{
  public:
    explicit ratio_reporter(OutputOptions o) : ConsoleReporter(o) {}
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (r.run_type != Run::RT_Iteration || it == r.counters.end())
                continue;
            auto &v = all_[r.run_name.function_name];
            v.push_back(it->second.value);
            std::vector<double> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            rates[r.run_name.function_name] = sorted[sorted.size() / 2];
        }
    }

  private:
    std::map<std::string, std::vector<double>> all_;
};

void print_ratios(const std::vector<variant> &variants, const ratio_reporter &rep)
{
    std::vector<const char *> sets;
    for (const kernel_set &k : kernel_sets)
        sets.push_back(k.name);
    std::printf("\n%-44s %12s", "slot kernel (Msamples/s; set / portable)", "portable");
    for (const char *s : sets)
        std::printf(" %16s", s);
    std::printf("\n");
    // Per family and set: the sum of log ratios and their count, for geometric means.
    std::map<std::string, std::map<std::string, std::pair<double, int>>> means;
    std::vector<std::string> family_order;
    for (const variant &v : variants) {
        if (v.set != "C")
            continue;
        const auto base = rep.rates.find(bench_name(v));
        if (base == rep.rates.end())
            continue;
        if (means.find(v.family) == means.end())
            family_order.push_back(v.family);
        auto &fam = means[v.family];
        std::printf("%3u %-40s %12.1f", v.c->slot, v.c->name.c_str(), base->second / 1e6);
        for (const char *s : sets) {
            variant w = v;
            w.set = s;
            const auto r = rep.rates.find(bench_name(w));
            if (r == rep.rates.end()) {
                std::printf(" %16s", "-");
                continue;
            }
            const double ratio = r->second / base->second;
            std::printf(" %9.1f %5.2fx", r->second / 1e6, ratio);
            fam[s].first += std::log(ratio);
            fam[s].second++;
        }
        std::printf("\n");
    }
    std::printf("\n%-44s %12s", "family (geometric mean of set / portable)", "");
    for (const char *s : sets)
        std::printf(" %16s", s);
    std::printf("\n");
    for (const auto &f : family_order) {
        std::printf("%-44s %12s", f.c_str(), "");
        for (const char *s : sets) {
            const auto it = means[f].find(s);
            if (it == means[f].end())
                std::printf(" %16s", "-");
            else
                std::printf(" %15.2fx", std::exp(it->second.first / it->second.second));
        }
        std::printf("\n");
    }
}

// Two of the packed-row conversions that the GStreamer elements run per row, on rows of a
// line's pixels, under each packed set.
struct packed_variant {
    const char *row;
    sorvane::packed_kernel_set set;
};

const char *const packed_rows[] = {"unpack_v210", "unpack_yuy2"};

void run_packed(benchmark::State &state, const packed_variant *v)
{
    const size_t w = line_samples;
    std::vector<uint8_t> src(16 * ((w + 5) / 6));
    std::mt19937 rng(1);
    for (uint8_t &b : src)
        b = static_cast<uint8_t>(rng());
    std::vector<uint16_t> y(w), cb(w), cr(w);
    const bool v210 = std::strcmp(v->row, "unpack_v210") == 0;
    for (auto _ : state) {
        if (v210)
            v->set.table->unpack_v210(y.data(), cb.data(), cr.data(), src.data(), w);
        else
            v->set.table->unpack_yuy2(reinterpret_cast<uint8_t *>(y.data()),
                                      reinterpret_cast<uint8_t *>(cb.data()),
                                      reinterpret_cast<uint8_t *>(cr.data()), src.data(), w);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w));
}

std::string packed_name(const packed_variant &v)
{
    return std::string("packed_") + v.row + "/" + v.set.name;
}

// One line per timed kernel beside its portable twin: its rate and the ratio between them.
template <typename Variant, typename Name, typename Portable>
void print_twin_ratios(const char *title, const std::vector<Variant> &variants,
                       const ratio_reporter &rep, Name name, Portable portable)
{
    std::printf("\n%-44s %12s\n", title, "rate");
    for (const Variant &v : variants) {
        const auto it = rep.rates.find(name(v));
        const auto base = rep.rates.find(portable(v));
        if (it == rep.rates.end() || base == rep.rates.end())
            continue;
        std::printf("%-44s %12.1f  %.2f\n", name(v).c_str(), it->second / 1e6,
                    it->second / base->second);
    }
}

// The codec table's kernels, under each set whose table differs from the set's below it, on
// a band line of 8-sample precincts as long as a line (widths 0 to 10, data to match).
struct codec_variant {
    const char *kernel;
    std::string set;
    const sorvane::codec_kernel_table *table;
};

const char *const codec_kernel_names[] = {"reprice", "code_bits", "pack_band", "unpack_band"};

constexpr uint32_t codec_precinct = 8, codec_precincts = line_samples / codec_precinct;

void run_codec(benchmark::State &state, const codec_variant *v)
{
    std::mt19937 rng(1);
    std::vector<sorvane_precinct_range_level> ranges(codec_precincts);
    std::vector<uint8_t> widths(codec_precincts), cost(256);
    std::vector<int16_t> samples(line_samples), back(line_samples);
    for (uint32_t p = 0; p < codec_precincts; p++) {
        widths[p] = static_cast<uint8_t>(rng() % 11);
        ranges[p].lo = static_cast<int16_t>(-static_cast<int>(rng() % 1024));
        ranges[p].hi = static_cast<int16_t>(rng() % 1024);
        ranges[p].bits = widths[p];
        for (uint32_t i = 0; i < codec_precinct; i++) {
            // Two's complement in the precinct's width; a width of 0 holds zeros.
            const int bound = widths[p] ? 1 << (widths[p] - 1) : 0;
            samples[p * codec_precinct + i] = static_cast<int16_t>(
                bound ? static_cast<int>(rng() % static_cast<unsigned>(2 * bound)) - bound : 0);
        }
    }
    for (uint8_t &c : cost)
        c = static_cast<uint8_t>(rng() % 20);
    std::vector<uint8_t> coded(4 * line_samples + 64);
    sorvane::codec_kernels_c.pack_band(coded.data(), samples.data(), codec_precinct, widths.data(),
                                       codec_precincts);
    const std::string k = v->kernel;
    uint32_t before = 0;
    unsigned widest = 0;
    for (auto _ : state) {
        if (k == "reprice")
            benchmark::DoNotOptimize(
                v->table->reprice(ranges.data(), codec_precincts, 2, 3, &before, &widest));
        else if (k == "code_bits")
            benchmark::DoNotOptimize(
                v->table->code_bits(ranges.data(), codec_precincts, cost.data()));
        else if (k == "pack_band")
            benchmark::DoNotOptimize(v->table->pack_band(
                coded.data(), samples.data(), codec_precinct, widths.data(), codec_precincts));
        else
            benchmark::DoNotOptimize(v->table->unpack_band(
                back.data(), coded.data(), codec_precinct, widths.data(), codec_precincts));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * line_samples);
}

std::string codec_name(const codec_variant &v)
{
    return std::string("codec_") + v.kernel + "/" + v.set;
}

// A kernel of the codec table by name, to tell whether a set brings its own.
const void *codec_kernel(const sorvane::codec_kernel_table &t, const std::string &k)
{
    if (k == "reprice")
        return reinterpret_cast<const void *>(t.reprice);
    if (k == "code_bits")
        return reinterpret_cast<const void *>(t.code_bits);
    if (k == "pack_band")
        return reinterpret_cast<const void *>(t.pack_band);
    return reinterpret_cast<const void *>(t.unpack_band);
}

// Each kernel under the portable table and under every set that brings its own; a band
// kernel a set leaves null (the run walk serves there) is not timed.
std::vector<codec_variant> codec_variants()
{
    std::vector<codec_variant> v;
    const unsigned cpu = cpu_sets();
    for (const char *kernel : codec_kernel_names) {
        v.push_back({kernel, "portable", &sorvane::codec_kernels_c});
        for (const kernel_set &s : kernel_sets) {
            if (!(cpu & s.bit))
                continue;
            const auto &below = sorvane::x86::codec_kernels_for(s.bit - 1);
            const auto &with = sorvane::x86::codec_kernels_for(s.bit | (s.bit - 1));
            const void *own = codec_kernel(with, kernel);
            if (own && own != codec_kernel(below, kernel))
                v.push_back({kernel, s.name, &with});
        }
    }
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    bool timed = false;
    for (int i = 1; i < argc; i++)
        timed |= std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    benchmark::Initialize(&argc, argv);

    std::vector<std::vector<kernel_case>> cases;
    cases.reserve(std::size(families)); // variants point into these
    std::vector<variant> variants;
    const unsigned cpu = cpu_sets();
    for (const family &f : families) {
        cases.push_back(f.cases());
        for (const kernel_case &c : cases.back()) {
            if (c.is_wrapper())
                continue;
            variants.push_back({&c, f.name, "C", portable_table()});
            for (const kernel_set &s : kernel_sets) {
                if (!(cpu & s.bit))
                    continue;
                const sorvane_simd_funcs t = set_table(s.bit);
                if (slot_of(t, c.slot) != slot_of(portable_table(), c.slot))
                    variants.push_back({&c, f.name, s.name, t});
            }
        }
    }
    for (const variant &v : variants) {
        auto *b = benchmark::RegisterBenchmark(bench_name(v).c_str(), run_variant, &v);
        if (!timed)
            b->MinTime(0.1); // some 300 variants; the flag can ask for longer
    }
    std::vector<packed_variant> packed;
    sorvane::packed_kernel_set sets[4];
    const int set_count = sorvane::packed_kernel_sets(sets);
    for (const char *row : packed_rows)
        for (int k = 0; k < set_count; k++)
            packed.push_back({row, sets[k]});
    for (const packed_variant &v : packed) {
        auto *b = benchmark::RegisterBenchmark(packed_name(v).c_str(), run_packed, &v);
        if (!timed)
            b->MinTime(0.1);
    }
    const std::vector<codec_variant> codec = codec_variants();
    for (const codec_variant &v : codec) {
        auto *b = benchmark::RegisterBenchmark(codec_name(v).c_str(), run_codec, &v);
        if (!timed)
            b->MinTime(0.1);
    }
    ratio_reporter reporter(isatty(1) ? benchmark::ConsoleReporter::OO_ColorTabular
                                      : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(variants, reporter);
    print_twin_ratios(
        "packed row (Mpixels/s; set / portable)", packed, reporter, packed_name,
        [](const packed_variant &v) { return std::string("packed_") + v.row + "/portable"; });
    print_twin_ratios(
        "codec kernel (Msamples/s; set / portable)", codec, reporter, codec_name,
        [](const codec_variant &v) { return std::string("codec_") + v.kernel + "/portable"; });
    benchmark::Shutdown();
    return 0;
}
