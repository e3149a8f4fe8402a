// The trainer front end: lists the trainable classifiers and runs their
// training, prediction and evaluation scripts, which live in the checkout
// under ml/<model>/, with the terminal attached. It never reads their results.
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::ml {

struct ModelInfo {
  std::string Name{};
  std::string Description{};
  std::string Path{};         // relative to the trainer's root
  std::string SetupScript{};  // file name inside the model directory
};

// The trainable models, in listing order.
const std::vector<ModelInfo>& TrainableModels();

struct Trainer {
  std::string root{};              // absolute; the model directories lie under it
  std::ostream* out = &std::cout;  // the framing lines; the scripts write to our own streams

  // Prints the table of models with the usage block; never fails.
  void ListModels() const;
  // Runs the setup script through bash in the model directory, with our
  // standard input, output and error.
  Result<void> Train(std::string_view name) const;
  // Runs scripts/predict.py with the model's venv interpreter, passing the
  // query as one argument when it is not empty; no standard input.
  Result<void> Test(std::string_view name, std::string_view query) const;
  // Runs scripts/eval.py the same way, passing the data file when not empty.
  Result<void> Eval(std::string_view name, std::string_view dataFile) const;
};

Trainer NewTrainer(std::string root);

}  // namespace tarnvik::ml
