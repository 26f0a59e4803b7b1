/*
 * Pins the exact wording of three layers of errors, where a pool error can sit inside an open
 * error and open errors sit inside an upstream error. Each layer has a table of errors and
 * expected texts, and the whole string is compared. A change of wording in an inner layer
 * therefore also shows up in the tables of the layers around it.
 */
#include "bin/vrax-client/upstream/upstream_error.hpp"

#include <gtest/gtest.h>

namespace vrax::upstream {
namespace {

TEST(UpstreamError, EveryKindHasItsText) {
  using P = PoolError::Kind;
  // The fields are kind, upstream name, detail and seconds. Lookup and Transport print the detail
  // alone, so that detail has to name its own context. Abandoned ignores the upstream name.
  const struct {
    PoolError error;
    const char* text;
  } pool_cases[] = {
      {{P::PoolFull, "u", {}, 10}, "upstream `u`: no free stream slot within 10 s (pool full)"},
      {{P::Lookup, "u", "upstream server `u.test`: no address"}, "upstream server `u.test`: no address"},
      {{P::NoNewAddresses, "u", "fresh DNS"}, "upstream `u`: fresh DNS produced no new addresses"},
      {{P::ConnectDeadline, "u", {}, 8}, "upstream `u`: connect exceeded global 8 s deadline"},
      {{P::ConnectTaskFailed, "u", "boom"}, "upstream `u`: connect task failed: boom"},
      {{P::AddressesFailed, "u", "resolved"}, "upstream `u`: resolved addresses failed"},
      {{P::Transport, "u", "connection closed before CAPS"}, "connection closed before CAPS"},
      {{P::Abandoned, "u"}, "abandoned"},
  };
  for (const auto& c : pool_cases) {
    // All cases share one EXPECT line, so the trace tells which of them failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }

  using O = OpenError::Kind;
  const PoolError full{P::PoolFull, "u", {}, 10};
  // The acquire kinds append the pool error and the stream kinds append the mux error. Only
  // StreamRetried prints the attempt count.
  const struct {
    OpenError error;
    const char* text;
  } open_cases[] = {
      {{O::NoPool, "ctx", "zz"}, "ctx: no pool for upstream `zz`"},
      {{O::Acquire, "ctx", "u", full},
       "ctx: acquire upstream: upstream `u`: no free stream slot within 10 s (pool full)"},
      {{O::AcquireDedicated, "ctx", "u", full},
       "ctx: acquire dedicated upstream: upstream `u`: no free stream slot within 10 s (pool full)"},
      {{O::Stream, "ctx", "u", {}, frame::MuxError::short_frame()}, "ctx: short mux frame"},
      {{O::StreamRetried, "ctx", "u", {}, frame::MuxError::closed(), 4}, "ctx: dispatcher closed after 4 attempts"},
      {{O::DedicatedStream, "ctx", "u", {}, frame::MuxError::closed()},
       "ctx: dedicated stream open failed: dispatcher closed"},
  };
  for (const auto& c : open_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }

  using U = UpstreamError::Kind;
  const OpenError a{O::NoPool, "ctx", "a"};
  const OpenError b{O::NoPool, "ctx", "b"};
  // The fields hold the primary first and the fallback second, whatever the order of the attempts.
  // FallbackThenPrimary still prints b before a, because the kind decides the order of the text.
  // The flag adds "dedicated" to the primary tunnel. Each inner error keeps its own "ctx: ", so
  // the prefix repeats.
  const struct {
    UpstreamError error;
    const char* text;
  } upstream_cases[] = {
      {{U::Primary, "ctx", false, "a", a}, "ctx: tunnel(a) failed: ctx: no pool for upstream `a`"},
      {{U::PrimaryThenFallback, "ctx", true, "a", a, "b", b},
       "ctx: dedicated tunnel(a) failed: ctx: no pool for upstream `a`; fallback tunnel(b) failed: ctx: no pool for "
       "upstream `b`"},
      {{U::FallbackThenPrimary, "ctx", false, "a", a, "b", b},
       "ctx: fallback tunnel(b) failed: ctx: no pool for upstream `b`; original tunnel(a) failed: ctx: no pool for "
       "upstream `a`"},
  };
  for (const auto& c : upstream_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

}  // namespace
}  // namespace vrax::upstream
