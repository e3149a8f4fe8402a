/*
 * Reads the interface types of a Go source file from its syntax tree, describes them as text, and
 * asks a model for a mock file written next to the source. GenerateMock resolves the path and
 * derives the mock's name. It then reads and parses the source and checks that the target stays
 * inside the project. ownfile picks a path that leaves a user's file of that name alone, and
 * generateMockCode sends the single prompt through answer::AskForFile, with an extractor for the
 * answer and a header composer for the file. paramsOf, returnsOf and joinParams shape each method
 * signature for describeInterfaces.
 */
#include "internal/mockgen/generator.hpp"

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/unicode.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/ownfile/ownfile.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::mockgen {
namespace {

// A mock is Go whatever its name: its header line is Go's.
constexpr std::string_view kMockLike = "mock.go";

// Each declaration yields one Param per name, all sharing its type, so "a, b int" becomes two
// Params. A declaration with no names, as in "C(int, string)", yields one unnamed Param. Other
// child kinds are skipped.
std::vector<Param> paramsOf(const gosyntax::Node& list) {
  std::vector<Param> out;
  for (const gosyntax::Node& decl : list.NamedChildren()) {
    std::string type;
    if (decl.Kind() == "variadic_parameter_declaration") {
      type = "..." + exprToString(decl.ChildByField("type"));
    } else if (decl.Kind() == "parameter_declaration") {
      type = exprToString(decl.ChildByField("type"));
    } else {
      continue;
    }
    const auto names = decl.ChildrenByField("name");
    if (names.empty()) {
      out.push_back(Param{"", type});
      continue;
    }
    for (const gosyntax::Node& name : names) out.push_back(Param{std::string(name.Text()), type});
  }
  return out;
}

// A null result means no returns, and a bare type is a single return. In a list, names are dropped
// and each declaration adds one Return however many names it groups, so "(a, b int)" gives the
// single type "int".
std::vector<Return> returnsOf(const gosyntax::Node& result) {
  std::vector<Return> out;
  if (result.IsNull()) return out;
  if (result.Kind() != "parameter_list") {
    out.push_back(Return{exprToString(result)});
    return out;
  }
  for (const gosyntax::Node& decl : result.NamedChildren())
    if (decl.Kind() == "parameter_declaration" || decl.Kind() == "variadic_parameter_declaration")
      out.push_back(Return{exprToString(decl.ChildByField("type"))});
  return out;
}

// An unnamed parameter prints only its type and a named one prints "name type". For example,
// Params a:int and an unnamed string print "a int, string".
std::string joinParams(const std::vector<Param>& params) {
  std::string out;
  for (const Param& p : params) {
    if (!out.empty()) out += ", ";
    out += p.Name.empty() ? p.Type : p.Name + " " + p.Type;
  }
  return out;
}

constexpr std::string_view kSystemPrompt =
    "You are a helpful assistant that generates Go mock implementations for testing.";

}  // namespace

std::string exprToString(const gosyntax::Node& type) { return gosyntax::TypeString(type); }

// A parse failure is returned as the error. Otherwise the work is done by the tree overload.
Result<std::vector<Interface>> interfacesOf(std::string source, const std::string& path) {
  auto tree = gosyntax::Parse(std::move(source));
  if (!tree) return Fail(tree.error());
  return interfacesOf(*tree, path);
}

std::vector<Interface> interfacesOf(const gosyntax::Tree& tree, const std::string& path) {
  // A file without a package clause gives every interface an empty Package.
  const std::string package = gosyntax::PackageName(tree).value_or("");
  std::vector<Interface> out;
  // Returning true keeps the walk descending, so interfaces declared inside function bodies are
  // found as well, in source order.
  gosyntax::Walk(tree.Root(), [&](gosyntax::Node n) {
    if (n.Kind() != "type_spec" && n.Kind() != "type_alias") return true;
    const gosyntax::Node type = n.ChildByField("type");
    // Type specs that are not interfaces, such as structs or named types, are passed over.
    if (type.Kind() != "interface_type") return true;
    Interface iface;
    iface.Name = std::string(n.ChildByField("name").Text());
    iface.Package = package;
    iface.File = path;
    for (const gosyntax::Node& elem : type.NamedChildren()) {
      // Embedded interfaces and type-set terms are not method_elem, so an interface made only of
      // them has no methods.
      if (elem.Kind() != "method_elem") continue;
      Method m;
      m.Name = std::string(elem.ChildByField("name").Text());
      m.Params = paramsOf(elem.ChildByField("parameters"));
      m.Returns = returnsOf(elem.ChildByField("result"));
      iface.Methods.push_back(std::move(m));
    }
    out.push_back(std::move(iface));
    return true;
  });
  return out;
}

std::string describeInterfaces(const std::vector<Interface>& interfaces) {
  std::string out;
  // Every block ends in "\n", and each later block is prefixed with another, so interfaces are
  // separated by one blank line.
  for (size_t i = 0; i < interfaces.size(); ++i) {
    if (i > 0) out += "\n";
    out += Sprintf("Interface: %s\n", interfaces[i].Name);
    for (const Method& m : interfaces[i].Methods) {
      out += Sprintf("  %s(%s)", m.Name, joinParams(m.Params));
      // No returns print nothing and one prints bare. Several are parenthesized: returns int and
      // error give " (int, error)".
      if (m.Returns.size() == 1) {
        out += " " + m.Returns[0].Type;
      } else if (m.Returns.size() > 1) {
        std::string types;
        for (const Return& r : m.Returns) types += (types.empty() ? "" : ", ") + r.Type;
        out += " (" + types + ")";
      }
      out += "\n";
    }
  }
  return out;
}

MockGenerator NewMockGenerator(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir) {
  MockGenerator g;
  g.provider = std::move(provider);
  g.model = std::move(model);
  g.workDir = std::move(workDir);
  return g;
}

Result<std::string> MockGenerator::generateMockCode(Context& ctx, const std::vector<Interface>& interfaces,
                                                    std::string_view mockFile) const {
  // The package name is taken from the first interface. In GenerateMock all interfaces come from
  // one parsed file, so they share it.
  answer::FileRequest req{
      .system = std::string(kSystemPrompt),
      .user = Sprintf("Generate a Go mock implementation for these interfaces.\n\n%s\n"
                      "Rules:\n"
                      "- Create a struct with function fields for each method\n"
                      "- Name the mock struct \"Mock<InterfaceName>\"\n"
                      "- Add a \"New<MockName>\" constructor\n"
                      "- Track method calls (CallCount, Calls)\n"
                      "- Add \"SetReturn\" methods for configuring responses\n"
                      "- Package name: %s\n"
                      "- Use clean, idiomatic Go\n"
                      "- No external dependencies\n\n"
                      "Return ONLY the complete Go code, without explanations.",
                      describeInterfaces(interfaces), interfaces.empty() ? std::string() : interfaces[0].Package),
      .path = std::string(mockFile),
      .extract =
          [](std::string_view answer) { return extract::ClosedBlockOrDroppedFences(base::TrimUnicodeSpace(answer)); },
      .kind = tools::FileKind::kGo,
      // The header tells a later run that the file is its own to replace.
      .compose = [](const std::string& code) { return ownfile::WithHeader(code, kMockLike); }};
  // AskForFile sends the request and writes the composed file to mockFile; its failure is passed
  // up unchanged.
  auto written = answer::AskForFile(ctx, *provider, model, workDir, req);
  if (!written) return Fail(written.error());
  return std::move(written->code);
}

Result<GenerateResult> MockGenerator::GenerateMock(Context& ctx, std::string_view path) {
  // A relative path is joined to workDir and cleaned, while an absolute one is used as given.
  const std::string resolved = path.starts_with("/") ? std::string(path) : files::Clean(files::Join(workDir, path));
  // If there is no slash, npos + 1 wraps to 0, so dir is empty and name is the whole path.
  const size_t slash = resolved.rfind('/');
  const std::string dir = resolved.substr(0, slash + 1);
  const std::string name = resolved.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // For "/p/store.go" this gives stem "store", ext ".go" and mock "/p/store_mock.go". A name
  // without a dot has no extension, so "Makefile" gives "Makefile_mock".
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  GenerateResult result;
  result.MockFile = dir + Sprintf("%s_mock%s", stem, ext);
  // The source is read beneath the project like the mock is written; a
  // directory that leads out refuses both, and the write is what is named.
  auto source = tools::readProjectFile(workDir, resolved);
  // When the source cannot be read, the mock target is checked first, so a path that leads out of
  // the project is reported as a write failure. Any other read error is reported below as a parse
  // failure.
  if (!source)
    if (auto target = tools::projectTarget(workDir, result.MockFile); !target)
      return Failf("failed to write mock file: %w", target.error());
  auto interfaces =
      source ? interfacesOf(std::move(*source), resolved) : Result<std::vector<Interface>>(Fail(source.error()));
  if (!interfaces) return Failf("failed to parse interfaces: %w", interfaces.error());
  if (interfaces->empty()) return Failf("no interfaces found in %s", path);
  // This repeats the target check for the case where the source was read.
  if (auto target = tools::projectTarget(workDir, result.MockFile); !target)
    return Failf("failed to write mock file: %w", target.error());
  // A mock of the user's by that name stays: the generated one goes beside.
  auto own = ownfile::Choose(
      workDir, result.MockFile, [&](int n) { return ownfile::Beside(result.MockFile, "gen", n); }, kMockLike);
  if (!own) return Failf("failed to write mock file: %w", own.error());
  // A nonzero n means the default name belongs to the user's file. The mock moves to the "gen"
  // path beside it, and that new path is checked against the project again.
  if (own->n != 0) {
    result.KeptFile = std::move(own->userFile);
    result.MockFile = std::move(own->path);
    if (auto target = tools::projectTarget(workDir, result.MockFile); !target)
      return Failf("failed to write mock file: %w", target.error());
  }
  // The returned code is not inspected: Valid becomes true as soon as the write succeeds.
  auto code = generateMockCode(ctx, *interfaces, result.MockFile);
  if (!code) return Failf("failed to generate mock code: %w", code.error());
  result.Valid = true;
  return result;
}

}  // namespace tarnvik::mockgen
