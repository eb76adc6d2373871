#pragma once

// The texts that the transport's precondition checks report, which its documents and tests
// quote: fixed here, so that the code can state and lay out each condition as it likes and
// a test compares with the text without naming the members a condition reads. Internal;
// not installed.
namespace korvane::detail {

inline constexpr char kSocketConnectedText[] = "isConnected_";
inline constexpr char kSocketBoundText[] = "isBound_";
inline constexpr char kPairNotRegisteredYetText[] =
    "std::find( socketListeners_.begin(), socketListeners_.end(), "
    "std::make_pair(listener, socket) ) == socketListeners_.end()";
inline constexpr char kPairRegisteredText[] = "i != socketListeners_.end()";
inline constexpr char kNotRunningText[] = "!running_";
inline constexpr char kOpenNotSteppingText[] = "running_ && !inStep_";
inline constexpr char kNotSteppingText[] = "!inStep_";
inline constexpr char kNoInterruptibleRunText[] = "multiplexerInstanceToAbortWithSigInt_ == 0";

}  // namespace korvane::detail
