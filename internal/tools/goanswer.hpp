// What a Go answer must keep and must not add: every declaration of the file
// it rewrites, counted and with the //go: directives and build constraints
// standing on it, and no top-level name that its package already declares.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::tools {

// A Go answer parsed as a source file (gosyntax::Parse, then CheckSourceFile).
// Where the grammar refuses what Go's own parser takes (a one-line
// "const ( F = 1 )"), gofmt has the last word when it is on the path: the
// tree is then the one of its output, the same declarations laid out anew.
Result<gosyntax::Tree> parseGoAnswer(std::string_view text);

// The top-level declarations of a Go file as a rewrite must keep them (Go
// attaches the directives, gosyntax::Declarations), with each name they
// declare and the index of its declaration: a method as
// "Receiver.Method", each init and each _ an entry of its own, a group
// ("var ( a, b int )") one declaration of two names.
struct GoDeclarations {
  gosyntax::FileDeclarations file;
  std::vector<std::pair<std::string, size_t>> names;
};

// The declarations of a parsed Go file, in source order.
GoDeclarations goDeclarations(const gosyntax::Tree& tree);

// Whether a Go file rewritten from before to after still has every
// declaration before had, as many times as before had it, each with its
// directives and, unless the request names it, with its text unchanged as
// Go tokens; its build constraints above its package clause; and every
// directive that stood on none. The names in mayChange (exactly as
// goDeclarations spells them: "Get" is the function, "Cache.Get" the
// method) may change or go; a declaration that names one of the
// identifiers of mayChangeUsersOf (a call of the function, a use of the
// type), or a package the file imports from mayChangeUsersOfImport or below
// it, may change. Refusals, with shown as the file's name: "answer drops
// declarations of store.go: Helper, init (1 of 2), templates (//go:embed
// tmpl/*)", "answer moves build constraints of user_unix.go below its
// package clause: //go:build linux", "answer changes declarations of
// store.go that the request does not name: Save". A before that is no Go
// source file has nothing to keep. Time and memory are linear in the files.
Result<void> checkKeepsDeclarations(std::string_view shown, std::string_view before, std::string_view after,
                                    const std::vector<std::string>& mayChange = {},
                                    const std::vector<std::string>& mayChangeUsersOf = {},
                                    std::string_view mayChangeUsersOfImport = {});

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
