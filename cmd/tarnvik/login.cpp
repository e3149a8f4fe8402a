// `login` and `logout`: the account's tokens, taken by the browser login and
// emptied on logout.

#include "internal/auth/login.hpp"

#include "cmd/tarnvik/commands.hpp"
#include "internal/auth/credentials.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runLogin(cli::Command& cmd, const cli::Args&) {
  return auth::Login(auth::LoginOptions{.out = &cmd.Out()});
}
// A logout that leaves the tokens on disk is no logout, so a failed write is
// reported; a successful one stays silent.
Result<void> runLogout(cli::Command&, const cli::Args&) { return auth::SaveCredentials(auth::Credentials{}); }

cli::Command loginCmd({
    .use = "login",
    .short_text = "Authenticate with Tarnvik Platform",
    .long_text = "Sign in to your Tarnvik account.\n\n"
                 "This will open your browser to complete the authentication flow.",
    .run = runLogin,
});
cli::Command logoutCmd({
    .use = "logout",
    .short_text = "Log out from Tarnvik Platform",
    .run = runLogout,
});

}  // namespace

void wireLogin(cli::Command& root) { root.AddCommands({&loginCmd, &logoutCmd}); }

}  // namespace tarnvik::cmd
