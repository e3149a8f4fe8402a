#include "internal/graph/graph.hpp"

#include <gtest/gtest.h>

#include "internal/graph/optimizer.hpp"
#include "internal/graph/testtree.hpp"

namespace tarnvik::graph {
namespace {

using testing::edgeList;

TEST(Graph, IDsCountFromOneAndEdgesAreKeptOnceBothWays) {
  Graph g;
  EXPECT_EQ(g.AddNode("a.go", "file"), 1);
  EXPECT_EQ(g.AddNode("b.go", "file"), 2);
  EXPECT_EQ(g.AddNode("a.go", "file"), 1);
  g.AddEdge("a.go", "b.go");
  g.AddEdge("a.go", "b.go");
  g.AddEdge("c.go", "c.go");  // creates c.go; a file may import itself
  EXPECT_EQ(g.NextID, 4);
  EXPECT_EQ(g.Nodes.at(3).Path, "c.go");
  EXPECT_EQ(g.Nodes.at(3).Type, "file");
  EXPECT_EQ(g.Nodes.at(3).Score, 1);
  EXPECT_EQ(g.Paths.size(), g.Nodes.size());
  EXPECT_EQ(g.OutEdges.at(1), std::vector<NodeID>{2});
  EXPECT_EQ(g.InEdges.at(2), std::vector<NodeID>{1});
  EXPECT_EQ(g.OutEdges.at(3), std::vector<NodeID>{3});
  EXPECT_EQ(g.InEdges.at(3), std::vector<NodeID>{3});
  EXPECT_FALSE(g.OutEdges.contains(2));
  EXPECT_EQ(g.EdgeCount(), 2u);
  EXPECT_EQ(edgeList(g), (std::vector<std::string>{"a.go -> b.go", "c.go -> c.go"}));
}

Graph chain(std::initializer_list<const char*> paths) {
  Graph g;
  const char* prev = nullptr;
  for (const char* p : paths) {
    if (prev) g.AddEdge(prev, p);
    else g.AddNode(p, "file");
    prev = p;
  }
  return g;
}

double score(const Graph& g, const std::string& path) { return g.Nodes.at(g.Paths.at(path)).Score; }

TEST(PageRank, ConvergesAndStopsEarly) {
  struct Case {
    std::vector<const char*> chain;
    std::vector<double> want;
    int lastIteration;  // the first whose change is below 0.0001
  };
  for (const Case& c : {Case{{"a", "b"}, {0.2217, 0.7783}, 16}, Case{{"a", "b", "c"}, {0.1037, 0.2868, 0.6095}, 18}}) {
    SCOPED_TRACE(c.chain.size());
    auto build = [&] {
      Graph g;
      for (size_t i = 0; i < c.chain.size(); ++i) {
        if (i == 0) g.AddNode(c.chain[0], "file");
        else g.AddEdge(c.chain[i - 1], c.chain[i]);
      }
      return g;
    };
    Graph g = build();
    g.PageRank(0.85, 20);
    double sum = 0;
    for (size_t i = 0; i < c.chain.size(); ++i) {
      EXPECT_NEAR(score(g, c.chain[i]), c.want[i], 0.00005);
      sum += score(g, c.chain[i]);
    }
    EXPECT_NEAR(sum, 1, 1e-12);

    // Stopping after the last iteration: a limit of exactly that many rounds
    // gives the same scores, one round fewer does not.
    Graph exact = build(), fewer = build();
    exact.PageRank(0.85, c.lastIteration);
    fewer.PageRank(0.85, c.lastIteration - 1);
    for (const char* p : c.chain) EXPECT_EQ(score(exact, p), score(g, p)) << p;
    bool differs = false;
    for (const char* p : c.chain) differs = differs || score(fewer, p) != score(g, p);
    EXPECT_TRUE(differs);
  }
}

TEST(PageRank, SingleNodeScoresOneAfterOneIteration) {
  Graph g = chain({"only.go"});
  g.PageRank(0.85, 1);
  EXPECT_EQ(score(g, "only.go"), 1);
  Graph empty;
  empty.PageRank(0.85, 20);
  EXPECT_TRUE(empty.Nodes.empty());
}

TEST(OptimizeContext, RanksPathHitsAndTheirNeighbours) {
  Graph g;
  g.AddEdge("cmd/app.go", "internal/auth/handler.go");
  g.AddNode("internal/store/db.go", "file");
  g.AddNode("docs/readme.go", "file");
  g.PageRank(0.85, 20);
  // PageRank favours the imported handler anyway; with equal scores it ranks
  // first too, by its own hits.
  EXPECT_EQ(NewOptimizer(g).OptimizeContext("Auth  HANDLER", 5),
            (std::vector<std::string>{"internal/auth/handler.go", "cmd/app.go"}));
  for (auto& [id, node] : g.Nodes) node.Score = 0.25;
  const Optimizer opt = NewOptimizer(g);
  EXPECT_EQ(opt.OptimizeContext("auth handler", 10),
            (std::vector<std::string>{"internal/auth/handler.go", "cmd/app.go"}));
  EXPECT_EQ(opt.OptimizeContext("auth handler", 1), std::vector<std::string>{"internal/auth/handler.go"});
  EXPECT_TRUE(opt.OptimizeContext("payments", 10).empty());
  EXPECT_TRUE(opt.OptimizeContext("   ", 10).empty());
  EXPECT_TRUE(opt.OptimizeContext("auth", 0).empty());
  EXPECT_TRUE(opt.OptimizeContext("auth", -1).empty());
  // Three candidates and a limit of ten; equal scores come in path order.
  EXPECT_EQ(opt.OptimizeContext("internal cmd", 10),
            (std::vector<std::string>{"cmd/app.go", "internal/auth/handler.go", "internal/store/db.go"}));
}

TEST(OptimizeContext, NeighboursOfBothDirectionsAndTheScoreMultiplier) {
  Graph g;
  g.AddEdge("a/user.go", "b/lib.go");   // user imports lib
  g.AddEdge("c/main.go", "a/user.go");  // main imports user
  g.AddNode("d/other.go", "file");
  for (auto& [id, node] : g.Nodes) node.Score = 0;
  // One hit on a/user.go (raw 2): its import and its importer get 0.5 each.
  EXPECT_EQ(NewOptimizer(g).OptimizeContext("USER", 10),
            (std::vector<std::string>{"a/user.go", "b/lib.go", "c/main.go"}));
  // A repeated word counts twice (raw 4 and 1 each); a neighbour worth 1
  // with Score 0.5 (×6) outranks a direct hit worth 4 with Score 0 (×1).
  g.Nodes.at(g.Paths.at("c/main.go")).Score = 0.5;
  EXPECT_EQ(NewOptimizer(g).OptimizeContext("user user", 10),
            (std::vector<std::string>{"c/main.go", "a/user.go", "b/lib.go"}));
}

}  // namespace
}  // namespace tarnvik::graph
