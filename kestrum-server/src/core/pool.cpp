/*
 * Gets the text of a captured exception by rethrowing it into ordinary handlers; a null pointer,
 * which must not be rethrown, is answered first.
 */
#include "core/pool.hpp"

#include <stdexcept>

namespace kestrum::pool {

std::string describe(std::exception_ptr e) {
    if (!e) return "unknown failure";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace kestrum::pool
