#pragma once

namespace qel::app {

// Process entry of both modes; returns the exit status.
int Main();

}  // namespace qel::app
