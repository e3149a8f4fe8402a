// What a Go answer must keep and must not add: every declaration of the file
// it rewrites, counted and with the //go: directives and build constraints
// standing on it, and no top-level name that its package already declares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::tools {

// A Go answer parsed as a source file (gosyntax::Parse, then CheckSourceFile).
// Where the grammar refuses what Go's own parser takes (a one-line
// "const ( F = 1 )"), gofmt has the last word when it is on the path: the
// tree is then the one of its output, the same declarations laid out anew.
Result<gosyntax::Tree> parseGoAnswer(std::string_view text);

// One top-level declaration as a rewrite must keep it: its name (a method
// as "Receiver.Method"; each init and each _ its own entry) and the
// directives of the comment lines right above it ("//go:embed tmpl/*").
struct GoDeclaration {
  std::string name;
  std::vector<std::string> directives;
};

struct GoDeclarations {
  std::vector<GoDeclaration> decls;
  // Directives that stand on no declaration: the file's build constraints
  // above its package clause, a //go:generate line on its own.
  std::vector<std::string> loose;
};

// The declarations of a parsed Go file, in source order.
GoDeclarations goDeclarations(const gosyntax::Tree& tree);

// Whether a Go file rewritten from before to after still has every
// declaration before had, as many times as before had it and with its
// directives, and every directive that stood on none; the names in mayChange
// (exactly as goDeclarations spells them: "Get" is the function, "Cache.Get"
// the method) may change or go. "answer drops declarations of store.go:
// Helper, init (1 of 2), templates (//go:embed tmpl/*)", with shown as the
// file's name. A before that is no Go source file has nothing to keep.
Result<void> checkKeepsDeclarations(std::string_view shown, std::string_view before, std::string_view after,
                                    const std::vector<std::string>& mayChange = {});

// The same for a file whose versions are sides (a merge's two): after must
// keep each declaration as many times as every side has it; what only some
// sides declare may go. A side that is no Go source file is left out.
Result<void> checkKeepsCommonDeclarations(std::string_view shown, const std::vector<std::string>& sides,
                                          std::string_view after);

// Whether after, to be the Go file at real (absolute), adds no top-level
// name that it declares twice ("answer declares TestGet twice") or that
// another file of its directory declares which builds with it: the same
// package clause, and the same build constraints and file-name suffixes, or
// none at all on one of the two ("answer redeclares handler, already
// declared in gin_test.go"). Only names after has more often than before
// (the file it replaces, empty for a new one) count as added; init, _ and
// the methods' own names beside their receivers' are no package names.
Result<void> checkAddsNoPackageName(const std::string& real, std::string_view before, std::string_view after);

// A Go file's text with code put after it, as an append makes it: the code's
// package clause is dropped and its imports that the file lacks join the
// file's own, so the whole stays one source file. Code that is no Go source
// file of its own (a bare function) is appended as it came.
std::string appendGoCode(std::string_view file, std::string_view code);

}  // namespace tarnvik::tools
