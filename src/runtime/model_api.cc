/*
 * Defines the interfaces' virtual destructors out of line.
 */
#include "runtime/model_api.h"

namespace qor::runtime {

Executor::~Executor() = default;
StepAwareExecutor::~StepAwareExecutor() = default;
ToolHandler::~ToolHandler() = default;

}  // namespace qor::runtime
