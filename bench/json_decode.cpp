// Decoding and encoding a typical request record: the typed streaming
// decoder against a plain DOM parse of the same body for scale.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "json/json.hpp"

namespace bench {
using davrel::Timestamp;
using davrel::Uuid;

// The record that kBody is decoded into; its mix of strings, optionals, an array, an integer, a
// UUID and a timestamp makes one pass cover several kinds of value.
struct CreateThingRequest {
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::optional<bool> is_public;
  std::optional<std::string> vibe;
  // The one optional that kBody sends as null; the other three carry values.
  std::optional<std::string> icon_url;
  std::vector<std::string> tags;
  int32_t max_members = 0;
  Uuid owner_id;
  Timestamp starts_at;
};
// Lists the members by hand, so a field added to the struct must be added here too or code that
// goes by the description won't see it.
BOOST_DESCRIBE_STRUCT(CreateThingRequest, (),
                      (name, slug, description, is_public, vibe, icon_url, tags, max_members, owner_id, starts_at))

constexpr std::string_view kBody =
    R"({"name":"Night Owls","slug":"night-owls","description":"A place for people who code after midnight \u2014 bring coffee.",)"
    R"("is_public":true,"vibe":"gaming","icon_url":null,"tags":["rust","c++","late"],"max_members":500,)"
    R"("owner_id":"2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","starts_at":"2026-04-01T20:30:00.250Z","unknown":{"x":[1,2,3]}})";
}  // namespace bench

static void BM_DecodeRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto r = davrel::json::decode<bench::CreateThingRequest>(bench::kBody);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(r);
  }
  // Wants the total over the whole run, hence body size times iterations.
  state.SetBytesProcessed(state.iterations() * bench::kBody.size());
}
BENCHMARK(BM_DecodeRecord);

static void BM_DomParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    // Builds a generic tree, including the "unknown" object, and fills no struct.
    auto v = boost::json::parse(bench::kBody);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * bench::kBody.size());
}
BENCHMARK(BM_DomParseOnly);

static void BM_EncodeRecord(benchmark::State& state) {
  // Decoded once before the loop, so only encoding is timed.
  auto r = davrel::json::decode<bench::CreateThingRequest>(bench::kBody);
  for (auto _ : state) {
    auto s = davrel::json::encode(*r);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodeRecord);

BENCHMARK_MAIN();
