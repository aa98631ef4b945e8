/*
 * Turns the graphics card and machine records into JSON values, the card nested inside its
 * machine.
 */
#include "core/records/machine.hpp"

#include "core/codec/codec.hpp"

namespace qlm::records {

json::Value gpu_info_to_value(GpuInfo const& gpu)
{
    return codec::to_value(gpu);
}

json::Value machine_info_to_value(MachineInfo const& machine)
{
    return codec::to_value(machine);
}

} // namespace qlm::records
