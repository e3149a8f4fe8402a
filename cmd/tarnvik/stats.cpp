// Usage statistics, execution mode and budget: `stats`, `mode`, `budget`.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/configedit.hpp"
#include "internal/config/selector.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::cmd {
namespace {

// Implements `mode`, `stats` and `budget`. mode reads or writes defaults.mode, stats reads
// usage.json and prints a dashboard of requests, tokens and per-model rows, and budget shows or
// changes the budget fields of the setup defaults. Usage data maps date keys to per-model usage.
// displayStatsBox filters dates through keepDate, sums the totals and merges each model key into a
// modelStat, which holds the model's summed requests and whether any kept day recorded an error
// for it. budget checks its arguments before calling UpdateSetup, and prints its message only
// after the write succeeds.
struct modelStat {
  std::string name;
  int64_t requests = 0;
  bool hasError = false;
};

// Repeats a multi-byte box character, so n counts characters shown, not bytes.
std::string rule(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "─";
  return out;
}

// Below 1000 the number is shown whole. 1500 gives "1.5k" and 2,340,000 gives "2.3M". Negative
// values take the first branch.
std::string formatNumber(int64_t n) {
  if (n < 1000) return Sprintf("%d", n);
  if (n < 1000000) return Sprintf("%.1fk", static_cast<double>(n) / 1000);
  return Sprintf("%.1fM", static_cast<double>(n) / 1000000);
}

// A usage key as a calendar date at midnight UTC; nothing for any other text.
std::optional<std::chrono::sys_days> parseDateKey(std::string_view key) {
  // A key whose length is not ten, or without dashes at positions 4 and 7, is rejected before any
  // digit is read.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto num = [&](std::string_view part, auto& out) {
    // from_chars would accept a leading minus for the int year, so each character is first checked
    // to be a digit.
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::from_chars(part.data(), part.data() + part.size(), out).ec == std::errc();
  };
  if (!num(key.substr(0, 4), y) || !num(key.substr(5, 2), m) || !num(key.substr(8, 2), d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // ok() rejects impossible values such as month 13, or day 31 in a 30-day month.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// today wins over week. It compares the key with LocalDate(now), a local date, while week measures
// from the key's midnight UTC. With k days back plus some hours, the 168-hour limit keeps today
// and the six days before it, plus future keys, whose difference is negative. Keys that don't
// parse are dropped only in week mode; with neither flag every key is kept.
bool keepDate(const std::string& key, bool today, bool week, base::TimePoint now) {
  if (today) return key == base::LocalDate(now);
  if (!week) return true;
  auto day = parseDateKey(key);
  return day && now - std::chrono::time_point_cast<base::TimePoint::duration>(*day) <= std::chrono::hours(168);
}

std::string shownName(const std::string& key) {
  size_t slash = key.rfind('/');
  // Keeps the text after the last slash and cuts it at 30 bytes. A 40-byte name becomes its first
  // 27 bytes plus "...".
  std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  if (name.size() > 30) name = name.substr(0, 27) + "...";
  return name;
}

void displayStatsBox(std::ostream& out, const config::UsageMap& usage, bool today, bool week, base::TimePoint now) {
  int64_t requests = 0, errors = 0, input = 0, output = 0, cached = 0;
  std::map<std::string, modelStat> byModel;
  for (const auto& [date, models] : usage) {
    if (!keepDate(date, today, week, now)) continue;
    for (const auto& [key, u] : models) {
      requests += u.requests;
      // errors counts model-day entries that carry a last error, not failed requests.
      errors += u.last_error.empty() ? 0 : 1;
      input += u.input_tokens;
      output += u.output_tokens;
      cached += u.cached_tokens;
      // Merges the same model key across every kept date.
      modelStat& row = byModel[key];
      row.name = key;
      row.requests += u.requests;
      row.hasError = row.hasError || !u.last_error.empty();
    }
  }
  // With no requests the rate shows 100%; 50 requests with 2 error entries give 96.0%. The cache
  // hit is cached over input tokens, so 300 of 1200 gives 25.0%.
  const double success = requests < 1 ? 100.0 : 100.0 * static_cast<double>(requests - errors) / requests;
  const double cacheHit = input < 1 ? 0.0 : 100.0 * static_cast<double>(cached) / input;
  std::vector<modelStat> rows;
  for (auto& [key, row] : byModel) rows.push_back(std::move(row));
  // Rows come in name order from the map; the stable sort keeps it for ties.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const modelStat& a, const modelStat& b) { return a.requests > b.requests; });

  // Follows the same precedence as keepDate: today before week, then every date.
  const char* period = today ? "Today" : week ? "Last 7 Days" : "All Time";
  out << rule(88) << "\n\n  Usage Statistics\n\n"
      << Sprintf("  Period:              %s\n", period) << Sprintf("  Total Requests:      %d\n", requests)
      << Sprintf("  Success Rate:        %.1f%%\n", success) << "\n";
  // The token section is left out when no input or output tokens were recorded.
  if (input > 0 || output > 0) {
    out << "  Token Usage\n"
        << Sprintf("  Input Tokens:        %s\n", formatNumber(input))
        << Sprintf("  Output Tokens:       %s\n", formatNumber(output));
    if (cached > 0)
      out << Sprintf("  Cached Tokens:       %s (%.1f%% cache hit)\n", formatNumber(cached), cacheHit) << "\n"
          << Sprintf("   Cache savings: %s tokens, reducing costs\n", formatNumber(cached));
    out << "\n";
  }
  out << "  Model Usage          Requests  Status\n"
      << "  " << rule(84) << "\n";
  // Rows come out with the most requests first.
  for (const modelStat& row : rows)
    out << Sprintf("  %-32s %8d  %s\n", shownName(row.name), row.requests, row.hasError ? "⚠" : "✓");
  out << "\n  » Tip: Use 'tarnvik stats --today' for today's activity\n\n" << rule(88) << "\n";
}

// The decimal number the text begins with; 0 when it begins with none.
// Infinities and NaN are not amounts.
double parseAmount(std::string_view text) {
  // A leading '+' is removed by hand because from_chars rejects it. A '-' is allowed only without
  // a '+', so "+-3" gives 0. Text that then starts with anything but a digit, '.' or '-' gives 0,
  // as does empty text. Trailing text is ignored: "12abc" gives 12 and "1e3" gives 1000.
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (!text.empty() &&
      !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.' || (!plus && text[0] == '-')))
    return 0;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // An out-of-range value sets ec and gives 0.
  if (ec != std::errc() || !std::isfinite(value)) return 0;
  return value;
}

Result<void> runMode(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  if (args.empty()) {
    const std::string& mode = loaded.setup.defaults.mode;
    // An unset mode is shown as "cloud".
    cmd.Out() << Sprintf("Current mode: %s\n", mode.empty() ? "cloud" : mode);
    return Ok();
  }
  const std::string& mode = args[0];
  if (mode != "cloud" && mode != "local") return Failf("mode must be 'cloud' or 'local'");
  if (auto set = config::SetConfig("defaults.mode", mode); !set) return Failf("failed to set mode: %w", set.error());
  cmd.Out() << Sprintf("✓ Switched to %s mode\n", mode);
  return Ok();
}

Result<void> runStats(cli::Command& cmd, const cli::Args&) {
  const bool today = cmd.GetBool("today");
  const bool week = cmd.GetBool("week");
  auto path = files::RequireUserPath("usage.json");
  if (!path) return std::unexpected(path.error());
  // The read is capped at kStateFileLimit. Only kNotFound counts as no data yet; any other error
  // is returned.
  auto text = files::ReadRegularFile(*path, files::kStateFileLimit);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotFound)) {
      cmd.Out() << "No usage data yet. Start using tarnvik to see stats!\n";
      return Ok();
    }
    return std::unexpected(text.error());
  }
  auto usage = config::DecodeUsage(*text);
  if (!usage) return Failf("%s: %w", *path, usage.error());
  displayStatsBox(cmd.Out(), *usage, today, week, std::chrono::system_clock::now());
  return Ok();
}

Result<void> runBudget(cli::Command& cmd, const cli::Args& args) {
  // MinimumNArgs(1) guarantees that args[0] exists.
  const std::string& sub = args[0];
  std::ostream& out = cmd.Out();
  // A setup that cannot be read is reported before anything about the
  // arguments; the change itself reads it again under its hold.
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  if (sub == "show") {
    const config::Defaults& d = loaded.setup.defaults;
    out << Sprintf("Budget Mode: %t\n", d.budget_mode);
    out << (d.monthly_budget > 0 ? Sprintf("Monthly Budget: $%.2f\n", d.monthly_budget)
                                 : std::string("Monthly Budget: Not set\n"));
    out << (d.max_cost_per_task > 0 ? Sprintf("Max Cost Per Task: $%.4f\n", d.max_cost_per_task)
                                    : std::string("Max Cost Per Task: Not set\n"));
    out << Sprintf("Current Mode: %s\n", d.mode)
        << "\nRecommendation: For low-cost usage, consider 'tarnvik mode local' to use free local models\n";
    return Ok();
  }
  double amount = 0;
  if (sub == "set" || sub == "max-task") {
    if (args.size() < 2)
      return Failf(sub == "set" ? "please provide a budget amount" : "please provide a max cost per task");
    // Text that is not a number parses as 0 and is accepted; only a negative value is refused.
    amount = parseAmount(args[1]);
    if (amount < 0)
      return Failf(sub == "set" ? "budget amount must be non-negative" : "max cost per task must be non-negative");
  } else if (sub != "enable" && sub != "disable") {
    return Failf("unknown command: %s. Use 'show', 'set', 'enable', 'disable', or 'max-task'", sub);
  }
  bool ran = false;  // the change ran: a failure after it is the write's
  std::string said;
  // The callback edits the setup as UpdateSetup loads it again. said is filled here but printed
  // only after UpdateSetup succeeds, so nothing is reported for a change that was not saved.
  auto updated = config::UpdateSetup([&](config::Setup& setup) -> Result<void> {
    ran = true;
    config::Defaults& d = setup.defaults;
    if (sub == "set") {
      d.monthly_budget = amount;
      d.budget_mode = true;
      said = Sprintf("✓ Monthly budget set to $%.2f and budget mode enabled\n", amount);
    } else if (sub == "max-task") {
      d.max_cost_per_task = amount;
      d.budget_mode = true;
      said = Sprintf("✓ Max cost per task set to $%.4f and budget mode enabled\n", amount);
    } else if (sub == "enable") {
      // When no monthly budget is set, the warning comes first and the confirmation is added after
      // it, so both lines print.
      if (d.monthly_budget == 0)
        said = "⚠ Monthly budget not set. Consider setting a budget with 'tarnvik budget set [amount]'\n";
      d.budget_mode = true;
      said += "✓ Budget mode enabled. System will prioritize free and low-cost models.\n";
    } else {
      d.budget_mode = false;
      said = "✓ Budget mode disabled.\n";
    }
    return Ok();
  });
  if (!updated) return Failf(ran ? "failed to save setup: %w" : "failed to load setup: %w", updated.error());
  out << said;
  return Ok();
}

cli::Command modeCmd({
    .use = "mode [cloud|local]",
    .short_text = "Show or switch execution mode",
    .long_text = "Show or switch the execution mode used when choosing models.\n\n"
                 "  cloud  use the configured cloud providers\n"
                 "  local  use local Ollama models only\n\n"
                 "Examples:\n"
                 "  tarnvik mode          # show the current mode\n"
                 "  tarnvik mode cloud    # switch to cloud providers\n"
                 "  tarnvik mode local    # switch to local models",
    .args = cli::MaximumNArgs(1),
    .run = runMode,
});
cli::Command statsCmd({
    .use = "stats [--today|--week|--all]",
    .short_text = "Display usage statistics with elegant dashboard",
    .run = runStats,
});
cli::Command budgetCmd({
    .use = "budget [set|show] [amount]",
    .short_text = "Manage budget settings for cost-conscious usage",
    .long_text = "Manage the budget settings that steer model selection towards free and low-cost models.\n\n"
                 "Subcommands:\n"
                 "  set <amount>  set the monthly budget in dollars and enable budget mode\n"
                 "  show          show the budget settings\n"
                 "  enable        enable budget mode\n"
                 "  disable       disable budget mode\n\n"
                 "Examples:\n"
                 "  tarnvik budget set 10\n"
                 "  tarnvik budget show\n"
                 "  tarnvik budget enable\n"
                 "  tarnvik budget disable",
    .args = cli::MinimumNArgs(1),
    .run = runBudget,
});

}  // namespace

void wireStats(cli::Command& root) {
  root.AddCommand(modeCmd);
  root.AddCommand(statsCmd);
  root.AddCommand(budgetCmd);
  statsCmd.Flags().Bool("today", false, "Show today's stats only");
  statsCmd.Flags().Bool("week", false, "Show last 7 days");
  statsCmd.Flags().Bool("all", false, "Show all time stats");
}

}  // namespace tarnvik::cmd
