// The core commands: setup, keys, backends, profiles, configuration values,
// the modes, feedback, demos and the classifier commands.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

// Setup has no error result: it reports every problem itself.
void runSetup(cli::Command& cmd, const cli::Args&) {
  cmd.Err() << notAvailable(cmd).error().message() << "\n";
}
Result<void> runKey(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runBackend(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runDetectLanguage(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runRun(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runChat(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runTDD(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runResearch(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runPlan(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runFeature(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runReview(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runLogin(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runLogout(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runBackendList(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runBackendShow(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runBackendUse(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runBackendCreate(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runBackendDelete(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runConfigGet(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runConfigSet(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfilesList(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfilesShow(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfilesCreate(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfilesSetAgent(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfilesDelete(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfilesUse(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfile(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfileList(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfileShow(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runProfileUse(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runFeedbackGood(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runFeedbackBad(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runFeedbackStats(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runFeedbackExport(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runFeedbackSubmit(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runDemoFeedbackCreate(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runFeedbackHookInstall(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLList(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLTrain(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLTest(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLEval(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLPredict(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command setupCmd({
    .use = "setup",
    .short_text = "Initialize ~/.tarnvik with default profile and system prompt",
    .run = cli::NoErrorHandler(runSetup),
});
cli::Command keyCmd({
    .use = "key [backend]",
    .short_text = "Add or update API key for a backend (e.g., tarnvik key openrouter)",
    .args = cli::MinimumNArgs(1),
    .run = runKey,
});
cli::Command backendCmd({
    .use = "backend",
    .short_text = "Show and manage backends",
    .run = runBackend,
});
cli::Command configCmd({.use = "config", .short_text = "Manage configuration"});
cli::Command detectLanguageCmd({
    .use = "detect-language [path]",
    .aliases = {"detect"},
    .short_text = "Detect project language distribution using GitHub Linguist",
    .args = cli::MaximumNArgs(1),
    .run = runDetectLanguage,
});
cli::Command mlCmd({.use = "ml", .short_text = "Machine learning model management"});
cli::Command runCmd({
    .use = "run [task]",
    .short_text = "Execute tasks with follow-up support",
    .run = runRun,
});
cli::Command chatCmd({
    .use = "chat [message]",
    .short_text = "Interactive chat with optional initial message",
    .run = runChat,
});
cli::Command tddCmd({
    .use = "tdd",
    .short_text = "TDD mode (tests → implementation → refine)",
    .run = runTDD,
});
cli::Command researchCmd({
    .use = "research [question]",
    .short_text = "Research mode - document codebase and understand architecture",
    .run = runResearch,
});
cli::Command planCmd({
    .use = "plan [task]",
    .short_text = "Plan mode - create detailed implementation plan with phases",
    .run = runPlan,
});
cli::Command featureCmd({
    .use = "feature [description]",
    .short_text = "Generate tests + implementation for a feature (auto-detects language)",
    .args = cli::MinimumNArgs(1),
    .run = runFeature,
});
cli::Command reviewCmd({
    .use = "review [file or directory]",
    .short_text = "Review code for bugs, security issues, and improvements",
    .run = runReview,
});
cli::Command loginCmd({
    .use = "login",
    .short_text = "Authenticate with Tarnvik Platform",
    .run = runLogin,
});
cli::Command logoutCmd({
    .use = "logout",
    .short_text = "Log out from Tarnvik Platform",
    .run = runLogout,
});
cli::Command backendListCmd({
    .use = "list",
    .short_text = "List configured backends",
    .run = runBackendList,
});
cli::Command backendShowCmd({
    .use = "show [backend]",
    .short_text = "Show backend configuration (current if not specified)",
    .args = cli::MaximumNArgs(1),
    .run = runBackendShow,
});
cli::Command backendUseCmd({
    .use = "use <backend>",
    .short_text = "Switch to a backend",
    .args = cli::ExactArgs(1),
    .run = runBackendUse,
});
cli::Command backendCreateCmd({
    .use = "create <name> <type> <base-url>",
    .short_text = "Create new backend",
    .args = cli::ExactArgs(3),
    .run = runBackendCreate,
});
cli::Command backendDeleteCmd({
    .use = "delete <name>",
    .short_text = "Delete backend",
    .args = cli::ExactArgs(1),
    .run = runBackendDelete,
});
cli::Command configGetCmd({
    .use = "get <key>",
    .short_text = "Get configuration value",
    .args = cli::ExactArgs(1),
    .run = runConfigGet,
});
cli::Command configSetCmd({
    .use = "set <key> <value>",
    .short_text = "Set configuration value",
    .args = cli::ExactArgs(2),
    .run = runConfigSet,
});
cli::Command profilesCmd({.use = "profiles", .short_text = "Manage backend profiles"});
cli::Command profilesListCmd({
    .use = "list <backend>",
    .short_text = "List profiles for a backend",
    .args = cli::ExactArgs(1),
    .run = runProfilesList,
});
cli::Command profilesShowCmd({
    .use = "show <backend> <profile>",
    .short_text = "Show profile configuration",
    .args = cli::ExactArgs(2),
    .run = runProfilesShow,
});
cli::Command profilesCreateCmd({
    .use = "create <backend> <profile-name>",
    .short_text = "Create new profile",
    .args = cli::ExactArgs(2),
    .run = runProfilesCreate,
});
cli::Command profilesSetAgentCmd({
    .use = "set-agent <backend> <profile> <agent> <model>",
    .short_text = "Set agent model in profile",
    .args = cli::ExactArgs(4),
    .run = runProfilesSetAgent,
});
cli::Command profilesDeleteCmd({
    .use = "delete <backend> <profile>",
    .short_text = "Delete a profile",
    .args = cli::ExactArgs(2),
    .run = runProfilesDelete,
});
cli::Command profilesUseCmd({
    .use = "use <backend>.<profile>",
    .short_text = "Switch to a backend and profile",
    .args = cli::ExactArgs(1),
    .run = runProfilesUse,
});
cli::Command profileCmd({
    .use = "profile",
    .short_text = "Show and manage current profile",
    .run = runProfile,
});
cli::Command profileListCmd({
    .use = "list [backend]",
    .short_text = "List all profiles (or for specific backend)",
    .args = cli::MaximumNArgs(1),
    .run = runProfileList,
});
cli::Command profileShowCmd({
    .use = "show [backend.profile]",
    .short_text = "Show profile configuration (current if not specified)",
    .args = cli::MaximumNArgs(1),
    .run = runProfileShow,
});
cli::Command profileUseCmd({
    .use = "use <backend>.<profile>",
    .short_text = "Switch to a backend and profile",
    .args = cli::ExactArgs(1),
    .run = runProfileUse,
});
cli::Command feedbackCmd({
    .use = "feedback",
    .short_text = "Record and analyze feedback for model performance",
});
cli::Command feedbackGoodCmd({
    .use = "good",
    .short_text = "Record positive feedback",
    .run = runFeedbackGood,
});
cli::Command feedbackBadCmd({
    .use = "bad",
    .short_text = "Record negative feedback",
    .run = runFeedbackBad,
});
cli::Command feedbackStatsCmd({
    .use = "stats",
    .short_text = "View feedback statistics",
    .run = runFeedbackStats,
});
cli::Command feedbackExportCmd({
    .use = "export [output-file]",
    .short_text = "Export anonymized feedback for sharing",
    .args = cli::MaximumNArgs(1),
    .run = runFeedbackExport,
});
cli::Command feedbackSubmitCmd({
    .use = "submit",
    .short_text = "Submit feedback event via flags or JSON",
    .run = runFeedbackSubmit,
});
cli::Command feedbackHookCmd({
    .use = "hook",
    .short_text = "Install shell hooks for automatic feedback capture",
});
cli::Command demoCmd({.use = "demo", .short_text = "Demos and recordings"});
cli::Command demoFeedbackCmd({.use = "feedback", .short_text = "Feedback capture demos"});
cli::Command demoFeedbackCreateCmd({
    .use = "create",
    .aliases = {"feedback:create", "feedback.create"},
    .short_text = "Generate feedback demos (casts + GIFs)",
    .run = runDemoFeedbackCreate,
});
cli::Command feedbackHookInstallCmd({
    .use = "install",
    .short_text = "Install shell hook",
    .run = runFeedbackHookInstall,
});
cli::Command mlListCmd({.use = "list", .short_text = "List available ML models", .run = runMLList});
cli::Command mlTrainCmd({
    .use = "train <model-name>",
    .short_text = "Train an ML model",
    .args = cli::ExactArgs(1),
    .run = runMLTrain,
});
cli::Command mlTestCmd({
    .use = "test <model-name> [query]",
    .short_text = "Test a trained ML model",
    .args = cli::MinimumNArgs(1),
    .run = runMLTest,
});
cli::Command mlEvalCmd({
    .use = "eval <model-name>",
    .short_text = "Evaluate a trained ML model on a dataset",
    .args = cli::ExactArgs(1),
    .run = runMLEval,
});
cli::Command mlPredictCmd({
    .use = "predict [model-name] <text>",
    .short_text = "Predict with a built-in classifier (no Python needed)",
    .args = cli::MinimumNArgs(1),
    .run = runMLPredict,
});

// Attaches the top-level commands whose records live in this file or beside
// their handlers (implement, issue, training).
void wireMainCommands(cli::Command& root) {
  root.AddCommand(setupCmd);
  root.AddCommand(keyCmd);
  root.AddCommand(backendCmd);
  root.AddCommand(configCmd);
  root.AddCommand(detectLanguageCmd);
  root.AddCommand(mlCmd);
  root.AddCommand(runCmd);
  root.AddCommand(chatCmd);
  root.AddCommand(tddCmd);
  root.AddCommand(researchCmd);
  root.AddCommand(planCmd);
  root.AddCommand(implementCmd);
  root.AddCommand(featureCmd);
  root.AddCommand(reviewCmd);
  root.AddCommand(issueCmd);
  root.AddCommand(loginCmd);
  root.AddCommand(logoutCmd);
  root.AddCommand(trainingCmd);
}

// Attaches the children of backend and config and the profile, feedback and
// demo groups.
void wireMainSubcommands(cli::Command& root) {
  backendCmd.AddCommands({&backendListCmd, &backendShowCmd, &backendUseCmd, &backendCreateCmd,
                          &backendDeleteCmd});
  configCmd.AddCommands({&configGetCmd, &configSetCmd});
  root.AddCommand(profilesCmd);
  root.AddCommand(profileCmd);
  root.AddCommand(feedbackCmd);
  root.AddCommand(demoCmd);
  profilesCmd.AddCommands({&profilesListCmd, &profilesShowCmd, &profilesCreateCmd,
                           &profilesSetAgentCmd, &profilesDeleteCmd, &profilesUseCmd});
  profileCmd.AddCommands({&profileListCmd, &profileShowCmd, &profileUseCmd});
  feedbackCmd.AddCommands({&feedbackGoodCmd, &feedbackBadCmd, &feedbackStatsCmd, &feedbackExportCmd,
                           &feedbackSubmitCmd, &feedbackHookCmd});
  demoCmd.AddCommand(demoFeedbackCmd);
  demoFeedbackCmd.AddCommand(demoFeedbackCreateCmd);
}

void wireFeedbackHook() {
  feedbackHookCmd.AddCommand(feedbackHookInstallCmd);
}

void wireMLCommands() {
  mlCmd.AddCommands({&mlListCmd, &mlTrainCmd, &mlTestCmd, &mlEvalCmd, &mlPredictCmd});
}

}  // namespace

void wireMain(cli::Command& root) {
  wireMainCommands(root);
  wireMainSubcommands(root);
  wireFeedbackHook();
  wireMLCommands();
}

}  // namespace tarnvik::cmd
