#pragma once

// The forwarding handler between the stand-in answer writer and the stand-in transport.

#include <gtest/gtest.h>

#include <memory>

#include "fakes.h"
#include "forwarding/forwardingHandler.h"

namespace quorvia::test {

class HandlerFixture : public ::testing::Test {
 protected:
  // Serves `r` with a fresh handler aimed at `target`.
  void serveWith(Result<Url> target, InboundRequest& r) {
    handler = std::make_unique<ForwardingHandler>(std::move(target));
    handler->setTransport(transport);
    serveOnce(*handler, w, r);
  }

  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::unique_ptr<ForwardingHandler> handler;
  FakeAnswerWriter w;
  LogCapture log;
};

}  // namespace quorvia::test
