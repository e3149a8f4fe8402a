/*
 * Implements a tree of commands with flags, help and usage text, plus Execute, which runs one
 * command. Commands link by raw parent and child pointers, and owned_ keeps alive only those added
 * through AddOwnedCommand. Flag lookups search the command's own set, then persistent sets toward
 * the root. The output streams live on the root alone. Execute sets those streams first, then adds
 * default commands and serves completion. It then resolves the command, parses flags, answers
 * help, checks the argument count and calls the handler, printing any error with usage.
 */
#include "internal/cli/command.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/terminal.hpp"
#include "internal/cli/dispatch.hpp"
#include "internal/diag/diag.hpp"

namespace tarnvik::cli {

// Compares as int64_t against n: kExactly with n = 1 and two arguments gives "accepts 1 arg(s),
// received 2". The return after the switch covers a kind outside the enumerators.
Error ArgRule::Check(size_t count) const {
  const auto got = static_cast<int64_t>(count);
  switch (kind) {
    case Kind::kAny: return {};
    case Kind::kExactly:
      if (got != n) return Errorf("accepts %d arg(s), received %d", n, got);
      return {};
    case Kind::kAtLeast:
      if (got < n) return Errorf("requires at least %d arg(s), only received %d", n, got);
      return {};
    case Kind::kAtMost:
      if (got > n) return Errorf("accepts at most %d arg(s), received %d", n, got);
      return {};
  }
  return {};
}

// Adapts a handler that cannot fail to Handler by answering Ok after it runs.
Handler NoErrorHandler(std::function<void(Command&, const Args&)> fn) {
  return [fn = std::move(fn)](Command& cmd, const Args& args) -> Result<void> {
    fn(cmd, args);
    return Ok();
  };
}

Command::Command(CommandSpec spec)
    : use(spec.use),
      aliases(std::move(spec.aliases)),
      short_text(spec.short_text),
      long_text(spec.long_text),
      args(spec.args),
      run(std::move(spec.run)),
      hidden(spec.hidden) {}

// Lookups and the usage lists all go through here, so help is present before any flag is read,
// even on a command that declared none.
FlagSet& Command::local() const {
  // Every command answers -h and --help.
  if (!help_added_) {
    help_added_ = true;
    local_.BoolP("help", 'h', false, Keep("help for " + std::string(Name())));
  }
  return local_;
}

// Only links: the parent keeps a raw pointer, so the child must outlive it, and adding one command
// twice lists it twice.
Command& Command::AddCommand(Command& child) {
  child.parent_ = this;
  children_.push_back(&child);
  return *this;
}

Command& Command::AddCommands(std::initializer_list<Command*> children) {
  for (Command* c : children) AddCommand(*c);
  return *this;
}

// Takes the reference before the pointer moves into owned_, and returns the child rather than the
// parent.
Command& Command::AddOwnedCommand(std::unique_ptr<Command> child) {
  Command& c = *child;
  owned_.push_back(std::move(child));
  AddCommand(c);
  return c;
}

// New strings go in at the front, leaving earlier ones in place, so each returned view stays valid
// while the command lives.
std::string_view Command::Keep(std::string text) const {
  kept_.push_front(std::move(text));
  return kept_.front();
}

// The first word of use: "gen test [file]" gives "gen"; with no space, find returns npos and the
// whole string is the name.
std::string_view Command::Name() const { return use.substr(0, use.find(' ')); }

bool Command::HasName(std::string_view word) const {
  if (Name() == word) return true;
  return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// Recurses to the root, so "test" under "gen" under "tarnvik" gives "tarnvik gen test".
std::string Command::CommandPath() const {
  if (!parent_) return std::string(Name());
  std::string path = parent_->CommandPath();
  path += ' ';
  path += Name();
  return path;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// A sorted copy for display; stable, so equal names keep insertion order. Child searches the
// unsorted list and returns the first name or alias match.
std::vector<Command*> Command::Children() const {
  std::vector<Command*> out = children_;
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::Child(std::string_view word) const {
  for (Command* c : children_) {
    if (c->HasName(word)) return c;
  }
  return nullptr;
}

// The nearest definition wins: local flags including help, then this command's persistent ones,
// then each ancestor's.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = local().Lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShortFlag(char shorthand) const {
  if (Flag* f = local().LookupShort(shorthand)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_.LookupShort(shorthand)) return f;
  }
  return nullptr;
}

// Each getter returns the type's zero value when the flag is missing or of another type.
std::string Command::GetString(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->type == FlagType::kString ? f->string_value : std::string();
}

int64_t Command::GetInt(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->type == FlagType::kInt ? f->int_value : 0;
}

double Command::GetFloat(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->type == FlagType::kFloat ? f->float_value : 0;
}

bool Command::GetBool(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->type == FlagType::kBool ? f->bool_value : false;
}

std::vector<std::string> Command::GetStringSlice(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->type == FlagType::kStringSlice ? f->slice_value : std::vector<std::string>();
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->changed;
}

std::ostream& Command::Out() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  // Without Execute setting the root's stream, output goes to std::cout, and Err likewise to
  // std::cerr.
  return c->out_ ? *c->out_ : std::cout;
}

std::ostream& Command::Err() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c->err_ ? *c->err_ : std::cerr;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : local().All()) out.push_back(f.get());
  for (const auto& f : persistent_.All()) out.push_back(f.get());
  return out;
}

// Ancestors' persistent flags, nearest first, skipping names this command defines or a nearer
// ancestor already gave.
std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->persistent_.All()) {
      if (local().Lookup(f->name) || persistent_.Lookup(f->name)) continue;
      if (std::none_of(out.begin(), out.end(), [&](const Flag* o) { return o->name == f->name; })) {
        out.push_back(f.get());
      }
    }
  }
  return out;
}

std::string Command::UsageString() const {
  std::string out;
  appendUsage(out);
  return out;
}

void Command::appendUsage(std::string& out) const {
  std::vector<Command*> subs;
  for (Command* c : Children()) {
    if (!c->hidden) subs.push_back(c);
  }
  out += "Usage:";
  if (Runnable()) {
    const size_t start = out.size();
    out += "\n  ";
    if (parent_) out += parent_->CommandPath() + " ";
    out += use;
    // Only the text just appended is searched, so a use already holding "[flags]" gets no second
    // one.
    if (std::string_view(out).substr(start).find("[flags]") == std::string_view::npos) out += " [flags]";
  }
  if (!subs.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  ";
    out += Name();
    for (std::string_view a : aliases) {
      out += ", ";
      out += a;
    }
  }
  if (!subs.empty()) {
    // Names pad to at least eleven columns plus one space: "gen" is followed by nine spaces.
    size_t pad = 11;
    for (const Command* c : subs) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : subs) {
      const std::string_view name = c->Name();
      out += "\n  ";
      out += name;
      out.append(pad - name.size() + 1, ' ');
      out += c->short_text;
    }
  }
  // Cuts trailing white space from each flag listing so every section ends on its last line before
  // the next "\n\n".
  auto trimmed = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  if (auto local = localFlags(); !local.empty()) {
    out += "\n\nFlags:\n" + trimmed(FlagUsages(local));
  }
  if (auto inherited = inheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + trimmed(FlagUsages(inherited));
  }
  if (!subs.empty()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += '\n';
}

std::string Command::HelpString() const {
  std::string_view text = long_text.empty() ? short_text : long_text;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The help of the root is some kilobytes: made in one piece.
  std::string out;
  out.reserve(text.size() + 4096);
  if (!text.empty()) {
    out += text;
    out += "\n\n";
  }
  appendUsage(out);
  return out;
}

namespace {

// "running "tarnvik gen test" with arguments [x.go] and flags [--model=m]":
// what the handler receives, for TARNVIK_DEBUG traces.
std::string describeRun(const Command& cmd, const Args& args) {
  std::vector<std::string> flags;
  auto add = [&](const Flag& f) {
    if (!f.changed) return;
    std::string value;
    switch (f.type) {
      case FlagType::kString: value = f.string_value; break;
      case FlagType::kInt: value = std::to_string(f.int_value); break;
      case FlagType::kFloat: value = FormatFloat(f.float_value); break;
      case FlagType::kBool: value = f.bool_value ? "true" : "false"; break;
      case FlagType::kStringSlice: value = Sprintf("%v", f.slice_value); break;
    }
    flags.push_back("--" + std::string(f.name) + "=" + value);
  };
  for (const auto& f : cmd.Flags().All()) add(*f);
  for (const Command* c = &cmd; c; c = c->Parent()) {
    for (const auto& f : c->PersistentFlags().All()) add(*f);
  }
  return Sprintf("running %q with arguments %v and flags %v", cmd.CommandPath(), args, flags);
}

}  // namespace

int Execute(Command& root, const Args& args) { return Execute(root, args, std::cout, std::cerr); }

int Execute(Command& root, const Args& args, std::ostream& givenOut, std::ostream& givenErr) {
  // Outside text reaches the streams through every print site of every
  // handler, so the streams themselves show control characters rather than
  // pass them on; base::Raw is the one way past. The process's own streams
  // already do (base::SanitizeStandardStreams).
  struct Shown {
    base::SanitizingBuf buf;
    std::ostream stream;
    explicit Shown(std::ostream& target) : buf(target), stream(&buf) {}
  };
  // Left empty when the given stream already sanitizes, so text is never filtered twice.
  std::optional<Shown> shownOut, shownErr;
  if (!base::Sanitizes(givenOut)) shownOut.emplace(givenOut);
  if (!base::Sanitizes(givenErr)) shownErr.emplace(givenErr);
  std::ostream& out = shownOut ? shownOut->stream : givenOut;
  std::ostream& err = shownErr ? shownErr->stream : givenErr;
  root.out_ = &out;
  root.err_ = &err;
  // On every return, early ones included, points the root back at the given streams, because the
  // wrapped ones die with this call and a later Out() must not reach them.
  struct Restore {
    Command& root;
    std::ostream& out;
    std::ostream& err;
    ~Restore() {
      root.out_ = &out;
      root.err_ = &err;
    }
  } restore{root, givenOut, givenErr};
  addDefaultCommands(root);

  // Completion skips command lookup and flag parsing, printing one candidate per line through the
  // wrapped output with exit code 0.
  if (!args.empty() && args[0] == kCompleteCommand) {
    const Args words = completionWords(Args(args.begin() + 1, args.end()));
    for (const auto& c : CompletionCandidates(root, words)) out << c << '\n';
    return 0;
  }

  Found found = findCommand(root, args);
  Command& cmd = *found.cmd;
  // Unknown only when nothing past the root matched, a word was left over and the root has
  // subcommands.
  if (&cmd == &root && found.unmatched && root.HasChildren()) {
    std::string message = Sprintf("unknown command %q for %q", *found.unmatched, root.Name());
    if (auto suggestions = SuggestionsFor(root, *found.unmatched); !suggestions.empty()) {
      message += "\n\nDid you mean this?\n";
      for (const auto& s : suggestions) message += "\t" + s + "\n";
    }
    err << "Error: " << base::Printable(message) << "\n";
    err << "Run '" << root.Name() << " --help' for usage.\n";
    return 1;
  }

  // Every later failure prints the error and the command's usage, flushes output and exits 1.
  auto fail = [&](const Error& e) {
    // An error may quote a model service's own words: shown, not obeyed.
    err << "Error: " << base::Printable(e.message()) << "\n" << cmd.UsageString() << "\n";
    out.flush();
    return 1;
  };

  auto positional = parseFlags(cmd, found.rest);
  if (!positional) return fail(positional.error());
  // Help wins before the argument count is checked: -h, or a command without a handler, prints
  // help and exits 0.
  if (cmd.GetBool("help")) {
    out << cmd.HelpString();
    return 0;
  }
  if (!cmd.Runnable()) {
    out << cmd.HelpString();
    return 0;
  }
  // Only the positional words left after flag parsing are counted.
  if (Error e = cmd.args.Check(positional->size())) return fail(e);
  if (diag::Enabled()) diag::Line("CLI", describeRun(cmd, *positional));
  auto result = cmd.run(cmd, *positional);
  // Output is flushed whether or not the handler failed, before any error is written.
  out.flush();
  if (!result) return fail(result.error());
  return 0;
}

}  // namespace tarnvik::cli
