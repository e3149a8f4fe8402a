// The live client's protocol: joining, the context updates, the reader and
// the watcher, and the context files they read and write.

#include <unistd.h>

#include <cstdlib>

#include "internal/base/format.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/files/files.hpp"
#include "internal/live/conn.hpp"
#include "internal/live/live.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::live {
namespace {

// One log line on standard error, dated like the standard log lines, in one
// write so lines of the two tasks never mix.
template <typename... Args>
void logf(std::string_view format, Args&&... args) {
  // The errors carry the server's own words (a close reason).
  const std::string line = base::FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ") +
                           base::Printable(Sprintf(format, std::forward<Args>(args)...)) + "\n";
  // The loop writes until the whole line is out; a failed or zero-length write drops the rest
  // rather than retrying.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool isContextName(std::string_view name) { return name == "shared" || name == "next" || name == "roadmap"; }

// A missing or non-string field reads as empty, and an empty type is then rejected by
// handleContextEdit.
std::string textField(const base::json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

const Error& NormalClosure() {
  // The reader compares its read error against this with Is to keep a normal close out of the log.
  static const Error e("websocket: close 1000 (normal)");
  return e;
}

std::string GetDashboardURL() {
  const char* v = std::getenv("TARNVIK_LIVE_URL");
  // An unset or empty variable falls back to the default address.
  return v && *v ? std::string(v) : std::string(kDefaultDashboardURL);
}

std::string GetAgentID() {
  char host[256] = {};
  // Passing one byte less than the buffer keeps a final zero, so a truncated name still ends; on
  // failure the host part becomes "unknown".
  const bool ok = ::gethostname(host, sizeof host - 1) == 0;
  return agentIDFrom(ok ? host : "", files::CurrentDir());
}

// The project holding the nearest .tarnvik, and the context file's path in
// it: files go to the dashboard and come from it, so both ways stay beneath
// the project root.
Result<std::pair<std::string, std::string>> contextTarget(std::string_view name) {
  auto dir = files::FindTarnvikDir();
  if (!dir) return Fail(dir.error());
  const size_t slash = dir->rfind('/');
  // The root is the parent of the .tarnvik directory: "/p/.tarnvik" gives "/p", "/.tarnvik" gives
  // "/", and a bare ".tarnvik" gives ".".
  const std::string root = slash == std::string::npos ? "." : slash == 0 ? "/" : dir->substr(0, slash);
  return std::pair{root, ".tarnvik/context/" + std::string(name) + ".md"};
}

Result<std::string> ReadContextFile(std::string_view name) {
  auto target = contextTarget(name);
  if (!target) return Fail(target.error());
  // Read as itself: a committed link in its place would send whatever it
  // leads to (the project's .env) to the dashboard.
  return tools::readProjectFileNoLinks(target->first, target->second);
}

Result<void> WriteContextFile(std::string_view name, std::string_view content) {
  auto target = contextTarget(name);
  if (!target) return Fail(target.error());
  // The context directory is not made: an edit goes only where one is kept.
  const std::string dir = target->first + "/.tarnvik/context";
  // The failure is shaped like an open error on the directory, with ENOENT.
  if (!files::IsDir(dir)) return Fail(ErrnoError("open " + dir, ENOENT));
  auto written = tools::writeProjectFile(target->first, target->second, content, tools::FileKind::kText,
                                         {.exact = true, .noLinks = true});
  if (!written) return Fail(written.error());
  return Ok();
}

// Any read failure, including a missing file, gives empty text for that file.
ContextTexts ReadAllContext() {
  ContextTexts t;
  t.shared = ReadContextFile("shared").value_or("");
  t.next = ReadContextFile("next").value_or("");
  t.roadmap = ReadContextFile("roadmap").value_or("");
  return t;
}

Client::Client(std::string url, std::string agent_id) : agent_id_(std::move(agent_id)), url_(std::move(url)) {}

Client::~Client() { Close(); }

std::unique_ptr<Client> NewClient(std::string url, std::string agent_id) {
  return std::make_unique<Client>(std::move(url), std::move(agent_id));
}

Result<void> Client::Connect() {
  auto addr = socketAddress(url_);
  if (!addr) return Fail(addr.error());
  const std::string proxy = proxyFor(*addr, [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
  // The order is: address, proxy from the environment, dial with the handshake timeout, store the
  // connection, join, and only then start the reader, so no reader runs after a failed join.
  auto conn = Dial(*addr, proxy, kHandshakeTimeout);
  if (!conn) return Failf("failed to connect: %w", conn.error());
  {
    std::lock_guard lock(mu_);
    conn_ = *conn;
  }
  if (auto joined = send("phx_join", base::json::object()); !joined) {
    conn_->Close();
    return Failf("failed to join channel: %w", joined.error());
  }
  reader_ = std::thread([this] { handleMessages(); });
  return Ok();
}

Result<void> Client::send(std::string_view event, const base::json& payload) {
  // The lock is held through the write, so frames from the watcher and the caller never interleave
  // and refs rise by one per frame, even when the write fails.
  std::lock_guard lock(mu_);
  if (!conn_) return Fail("not connected");
  const std::string frame = encodeFrame(join_ref_, msg_ref_, "agent:" + agent_id_, event, payload);
  ++msg_ref_;
  return conn_->WriteText(frame);
}

Result<void> Client::SendContextUpdate(const std::string& shared, const std::string& next, const std::string& roadmap) {
  return send("context_update", base::json{{"shared", shared}, {"next", next}, {"roadmap", roadmap}});
}

Result<void> Client::SendTraceData(const base::json& message) {
  // A message that is not a JSON object is sent as an empty object.
  return send("trace_data", message.is_object() ? message : base::json::object());
}

void Client::OnContextEdit(EditCallback callback) {
  std::lock_guard lock(mu_);
  on_edit_ = std::move(callback);
}

void Client::handleMessages() {
  Error ended;
  for (;;) {
    auto message = conn_->Read();
    if (!message) {
      // The error is logged unless Close is under way, the end is reported through Wait, or it is
      // a normal close.
      if (!closing_ && !end_by_wait_ && !message.error().Is(NormalClosure()))
        logf("Live: connection error: %v", message.error());
      if (!closing_) ended = message.error();
      break;
    }
    auto frame = base::ParseJSON(*message);
    // Frames are [join_ref, ref, topic, event, payload], as encodeFrame writes them. Unparseable
    // or short frames are dropped, and only context_edit is acted on.
    if (!frame || !frame->is_array() || frame->size() < 5) continue;
    const base::json& event = (*frame)[3];
    const base::json& payload = (*frame)[4];
    if (!event.is_string() || !payload.is_object()) continue;
    if (event.get<std::string>() == "context_edit") handleContextEdit(payload);
  }
  {
    // end_ is stored under end_mu_ before notifying, so Wait's predicate sees it. After Close it
    // holds a default Error rather than the read error.
    std::lock_guard lock(end_mu_);
    end_ = std::move(ended);
  }
  reader_done_ = true;
  end_cv_.notify_all();
}

Error Client::Wait() {
  std::unique_lock lock(end_mu_);
  // Without a reader thread or a recorded end, Wait returns at once instead of blocking forever.
  if (!reader_.joinable() && !end_) return Error("not connected");
  end_cv_.wait(lock, [this] { return end_.has_value(); });
  return *end_;
}

void Client::handleContextEdit(const base::json& payload) {
  const std::string type = textField(payload, "type");
  const std::string content = textField(payload, "content");
  // Rejecting ".", ".." and any slash keeps the name from leaving the context directory.
  if (type.empty() || type == "." || type == ".." || type.find('/') != std::string::npos) return;
  EditCallback callback;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the lock and called outside it, so it may call OnContextEdit or
    // send without deadlocking.
    callback = on_edit_;
  }
  if (callback) {
    callback(type, content);
    return;
  }
  // The dashboard names the file; on its own the client keeps to the three.
  if (!isContextName(type)) return;
  if (auto written = WriteContextFile(type, content); !written)
    logf("Live: failed to write context: %v", written.error());
}

void Client::StartWatcher(std::chrono::milliseconds interval) {
  // A second call is ignored while the first watcher thread exists.
  if (watcher_.joinable()) return;
  watcher_ = std::thread([this, interval] { watchContextChanges(interval); });
}

void Client::watchContextChanges(std::chrono::milliseconds interval) {
  ContextTexts last;
  for (;;) {
    {
      std::unique_lock lock(stop_mu_);
      // The predicate returns true as soon as Close sets closing_, ending the watcher without
      // waiting out the interval.
      if (stop_cv_.wait_for(lock, interval, [this] { return closing_.load(); })) return;
    }
    ContextTexts now = ReadAllContext();
    // last starts empty, so the first poll sends any non-empty context even if AutoSync already
    // sent it.
    if (now == last) continue;
    if (auto sent = SendContextUpdate(now.shared, now.next, now.roadmap); !sent)
      logf("Live: failed to sync context: %v", sent.error());
    // last advances even when sending failed, so a failed update is retried only after the files
    // change again.
    last = std::move(now);
  }
}

void Client::Close() {
  {
    std::lock_guard lock(stop_mu_);
    // closing_ is set under stop_mu_ so the watcher's wait cannot miss it between its check and
    // sleep.
    closing_ = true;
  }
  stop_cv_.notify_all();
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  // Closing the connection unblocks the reader's Read so that the join below can finish; a second
  // Close finds nothing left to join.
  if (conn) conn->Close();
  if (reader_.joinable()) reader_.join();
  if (watcher_.joinable()) watcher_.join();
}

Result<std::unique_ptr<Client>> AutoSync(const std::string& url, const std::string& agent_id, EditCallback on_edit,
                                         std::chrono::milliseconds interval, Ending ending) {
  auto client = NewClient(url, agent_id);
  // Both the ending mode and the callback are set before Connect starts the reader.
  if (ending == Ending::kByWait) client->ReportEndByWait();
  // In place before the reader can see the first frame.
  client->OnContextEdit(std::move(on_edit));
  // On failure the client is destroyed, and its destructor runs Close.
  if (auto connected = client->Connect(); !connected) return Fail(connected.error());
  const ContextTexts texts = ReadAllContext();
  if (!texts.empty()) {
    // A failed initial send is only logged; the watcher still starts.
    if (auto sent = client->SendContextUpdate(texts.shared, texts.next, texts.roadmap); !sent)
      logf("Live: failed to send initial context: %v", sent.error());
  }
  client->StartWatcher(interval);
  return client;
}

}  // namespace tarnvik::live
