#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/rawClient.h"

namespace quorvia::test {

// One answer read off a keep-alive connection, framed by Content-Length or chunked coding.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool whole = false;      // the head and the body as framed arrived completely
  bool mayReuse = false;   // no "Connection: close" and framed by length or chunks
  std::string problem;     // why it is not whole
};

// Sends `request` on `conn` and reads one answer to it. `headOnly`: the request was HEAD.
Answer exchange(RawClient& conn, const std::string& request, std::chrono::milliseconds limit,
                bool headOnly = false);

// A request text with Host, the given extra header lines (each ending in CRLF) and body.
std::string requestText(const std::string& method, const std::string& path,
                        const std::string& body = {}, const std::string& extraHeaders = {});

// Clients that leave in the middle of an exchange, round robin over the ways of leaving:
// half a head, half a body, half of a large answer; each by FIN or by RST. Runs until `stop`
// is set, `until` passes or `maxClients` have come and gone; returns how many did.
struct VanishPlan {
  int port = 0;
  std::string smallPath;      // any GET with a small answer
  std::string largePath;      // a GET with a large answer
  std::size_t largeSize = 0;
  std::string uploadPath;     // a PUT target
  std::string postPath;       // a POST target
  int maxClients = 2000;
};
int runVanishingClients(const VanishPlan& plan, std::chrono::steady_clock::time_point until,
                        const std::atomic<bool>& stop);

}  // namespace quorvia::test
