// A headless browser driven over the DevTools protocol: enough to open a
// page, let its scripts render, and evaluate one script for a JSON value.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnvik::catalog {

// One DevTools WebSocket connection. Every call ends with the context.
class DevToolsClient {
 public:
  DevToolsClient();
  ~DevToolsClient();
  DevToolsClient(const DevToolsClient&) = delete;
  DevToolsClient& operator=(const DevToolsClient&) = delete;

  // ws://host:port/path, the host an IPv6 address in brackets
  Result<void> Connect(Context& ctx, const std::string& ws_url);
  // Sends a command (to a page session when session is set) and returns its
  // result; events that arrive meanwhile are kept for WaitEvent.
  Result<base::json> Call(Context& ctx, std::string_view method, const base::json& params,
                          std::string_view session = "");
  // The params of the next event of that method and session.
  Result<base::json> WaitEvent(Context& ctx, std::string_view method, std::string_view session = "");
  void DropEvents();
  bool Connected() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens url in a new page of the connected browser, waits for its load
// event and then for `wait`, and evaluates script there; the script's value
// must be a list.
Result<base::json> EvaluateOnPage(Context& ctx, DevToolsClient& client, const std::string& url,
                                  std::chrono::milliseconds wait, const std::string& script);

// "chromium", else "chromium-browser", from the search path.
Result<std::string> FindBrowser();

// Starts a headless browser with a fresh profile, runs EvaluateOnPage in it
// and shuts the browser down again on every way out.
Result<base::json> RunPageScript(Context& ctx, const std::string& url, std::chrono::milliseconds wait,
                                 const std::string& script);

}  // namespace tarnvik::catalog
