#pragma once

namespace glossweave {

// Which usage figures are asked for: the account's or key's balance and limits, or the recent use. The
// usage cache keeps one report per query.
enum class UsageQuery { balance, recent };

}  // namespace glossweave
