/*
 * Builds the adapter list without a database, passing null to the base.
 */
#include "core/store/Core.AdapterList.h"

namespace qs {

TCoreAdapterList::TCoreAdapterList() : TCoreManagedObjectList(nullptr) {}

}  // namespace qs
