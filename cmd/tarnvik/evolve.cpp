// The `evolve` group: zero-downtime schema evolution.

#include <chrono>

#include "cmd/tarnvik/commands.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"
#include "internal/migration/evolution.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::cmd {

// Uses the "editor" role and kModelHelp, not the "query" role and config-based help that the
// coverage and docs commands use.
constexpr GroupModelFlag getEvolveProvider{.role = "editor", .help = kModelHelp};

namespace {

Result<void> runEvolveGenerate(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  auto tool = getEvolveProvider(cmd, loaded.setup);
  if (!tool) return Fail(tool.error());
  // Comes from the group's persistent --dir flag, which defaults to "migrations".
  const std::string dir = cmd.GetString("dir");
  // A directory that leads outside the project costs no request.
  if (auto inside = tools::projectDirectory(files::CurrentDir(), dir); !inside)
    return Failf("failed to save evolution: %w", inside.error());
  migration::SchemaEvolution planner = migration::NewSchemaEvolution(tool->provider, tool->model, dir);
  cmd.Out() << "🔄 Generating zero-downtime migration strategy...\n";
  // ExactArgs(1) makes args[0] the description and guarantees that it exists.
  cmd.Out() << Sprintf("📝 Description: %s\n\n", args[0]);
  // The deadline starts after the banners and bounds only GenerateEvolution, because SaveEvolution
  // is not given the context.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(300));
  auto evolution = planner.GenerateEvolution(ctx, args[0]);
  if (!evolution) return Failf("failed to generate evolution: %w", evolution.error());
  // The phase count is the number of steps returned, and each step is then listed with its own
  // phase number.
  cmd.Out() << Sprintf("✅ Generated %d-phase migration: %s\n\n", evolution->Steps.size(), evolution->Name);
  for (const migration::EvolutionStep& s : evolution->Steps)
    cmd.Out() << Sprintf("Phase %d: %s\n", s.Phase, s.Description);
  cmd.Out() << "\n💾 Saving migration files...\n";
  // Files are saved only after every phase has been printed, so a failed save still leaves the
  // plan on screen.
  if (auto saved = planner.SaveEvolution(*evolution); !saved)
    return Failf("failed to save evolution: %w", saved.error());
  cmd.Out() << Sprintf("\n✅ Migration saved to %s/\n", dir);
  cmd.Out() << "📖 Review the README.md for deployment instructions\n";
  return Ok();
}

cli::Command evolveCmd({.use = "evolve", .short_text = "Zero-downtime database schema evolution"});
cli::Command evolveGenerateCmd({
    .use = "generate <description>",
    .short_text = "Generate zero-downtime migration strategy",
    .args = cli::ExactArgs(1),
    .run = runEvolveGenerate,
});

}  // namespace

void wireEvolve(cli::Command& root) {
  root.AddCommand(evolveCmd);
  evolveCmd.AddCommand(evolveGenerateCmd);
  getEvolveProvider.Declare(evolveCmd.PersistentFlags());
  // The directory flag is persistent on the group, so generate and any later subcommand share the
  // same default.
  evolveCmd.PersistentFlags().String("dir", "migrations", "Migration directory");
}

}  // namespace tarnvik::cmd
