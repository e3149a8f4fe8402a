#!/usr/bin/env bash
# An offline run of tarnvik's main job: `tarnvik do` on a small Go project,
# against the scripted model service of the test suite instead of a real one.
# It uses a temporary HOME and project, so nothing of yours is read or changed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BIN=$BUILD_DIR/cmd/tarnvik/tarnvik
SERVER=$BUILD_DIR/tests/support/fake_model_server
[ -x "$BIN" ] && [ -x "$SERVER" ] || { echo "build first: scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "${server_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home GOFLAGS=-mod=mod GOCACHE=$work/gocache GOPATH=$work/gopath GOPROXY=off
mkdir -p "$HOME/.tarnvik" "$work/project"

coproc SRV { exec "$SERVER" --script scripts/demo/replies.json --record "$work/requests.jsonl"; }
server_pid=$SRV_PID
read -r port <&"${SRV[0]}"

cat >"$HOME/.tarnvik/setup.yaml" <<YAML
defaults:
    backend: demo
backend:
    demo:
        type: openai
        base_url: http://127.0.0.1:$port
        default_model: demo-model
        agent_models:
            editor: demo-model
            query: demo-model
YAML
cat >"$HOME/.tarnvik/models_catalog.json" <<JSON
{"demo": {"models": [{"id": "demo-model", "context_window": 100000,
  "capabilities": {"supports_tools": true, "supports_file_operations": true},
  "recommended_for": ["plan", "editor", "review"]}]}}
JSON
export DEMO_API_KEY=demo-key

cd "$work/project"
printf 'module example.com/hello\n\ngo 1.19\n' >go.mod
printf 'package main\n\nfunc Greeting() string { return "hello" }\n\nfunc main() { println(Greeting()) }\n' >main.go
git init -q && git add -A && git -c user.name=demo -c user.email=demo@example.com commit -qm init

"$OLDPWD/$BIN" do "Change the greeting in main.go to hello, world"
echo
echo "--- main.go after the run ---"
cat main.go
