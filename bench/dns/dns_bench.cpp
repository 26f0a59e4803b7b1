// DNS codec costs on the resolver's hot path: parse a query, answer it, and
// the direct lookup's query and answer handling.
#include <benchmark/benchmark.h>

#include "vrax-dns/wire/dns_message.hpp"

namespace {

// "www.Example.com" A IN with an EDNS OPT record, as a stub resolver sends it.
const vrax::Bytes query{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 3,    'w', 'w',
                        'w',  7,    'E',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',  0,   0x00,
                        0x01, 0x00, 0x01, 0,    0x00, 0x29, 0x10, 0x00, 0,    0,    0,    0,    0x00, 0x00};

vrax::Bytes upstream_response() {
  const auto q = vrax::dns::parse_question(query);
  const vrax::Ipv4 addresses[] = {{{93, 184, 216, 34}}, {{93, 184, 216, 35}}, {{93, 184, 216, 36}}};
  return vrax::dns::build_answer_response(query, *q, std::span(addresses), 300);
}

void parse_question(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vrax::dns::parse_question(query));
}
BENCHMARK(parse_question);

void build_answer_response(benchmark::State& state) {
  const auto q = *vrax::dns::parse_question(query);
  const vrax::Ipv4 fake[] = {{{198, 18, 0, 2}}};
  for (auto _ : state) benchmark::DoNotOptimize(vrax::dns::build_answer_response(query, q, std::span(fake), 30));
}
BENCHMARK(build_answer_response);

void build_empty_response(benchmark::State& state) {
  const auto q = *vrax::dns::parse_question(query);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vrax::dns::build_empty_response(query, q, vrax::dns::Rcode::NameError));
  }
}
BENCHMARK(build_empty_response);

void build_upstream_query(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vrax::dns::build_upstream_query("www.example.com", 1, 0x4242));
}
BENCHMARK(build_upstream_query);

void parse_upstream_answers(benchmark::State& state) {
  const auto response = upstream_response();
  for (auto _ : state) benchmark::DoNotOptimize(vrax::dns::parse_upstream_answers(response, 1));
}
BENCHMARK(parse_upstream_answers);

}  // namespace
