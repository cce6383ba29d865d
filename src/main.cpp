/*
 * Hands the process to qel::app::Main and returns its exit code.
 */
#include "qel/app/main.hpp"

int main() { return qel::app::Main(); }
