# morvane_discover_suites(<target>)
# Registers one CTest case per GoogleTest suite of <target>, listed from the built program after
# each link. A process per case cost a third more CPU than a process per suite (the program's
# start, its network namespace, the suite's shared fixture made again for every case); a
# failure still names its case in the output.
set(MORVANE_SUITE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ListSuites.cmake)
# Suites that need longer than the 300 s every suite gets, as "<suite>=<seconds>": their work
# is bound by the disk's syncs (or a guest machine under the emulator's translator), which a
# loaded machine slows most.
set(MORVANE_LONG_SUITES "DavevaLockLedgerTest=900" "LinuxGuestMachine=2400" "LinuxGuestDesktop=1500" "DavevaCrashLoopTest=900" "EachStep/TwoStoresTransferCrashTable=900" "LinuxGuestChat=900" "MacVMEngineQemu=1200" "LinuxGuestBase=2700" "LinuxGuestKVMProbe=900" "ThreeEngines=1500" "DecoyAgentCLIs=900" "StartupKillTest=1200" "ACPOpencode=1200" "ACPGemini=1200")
# Suites that boot the Linux guest machine under the emulator's translator run one at a time:
# several translated guests at once, beside the rest of the run, starve each other's boots (and
# the accelerator's probe, whose verdict is a boot within a bound).
set(MORVANE_GUEST_MACHINE_SUITES "LinuxGuestMachine" "LinuxGuestDesktop" "LinuxGuestChat" "MacVMEngineQemu" "LinuxGuestBase" "LinuxGuestKVMProbe")
# Load tests that measure keeping up with a stream run alone: beside the rest of the run they
# measure the machine's load instead.
set(MORVANE_SERIAL_SUITES "HostFanoutLoad" "HostFrontDoorLoad")

function(morvane_discover_suites target)
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${listed}
    COMMAND ${CMAKE_COMMAND}
      -D PROGRAM=$<TARGET_FILE:${target}>
      -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
      -D OUT=${listed}
      -D TIMEOUT=300
      "-D LONG_SUITES=${MORVANE_LONG_SUITES}"
      "-D GUEST_MACHINE_SUITES=${MORVANE_GUEST_MACHINE_SUITES}"
      "-D SERIAL_SUITES=${MORVANE_SERIAL_SUITES}"
      -P ${MORVANE_SUITE_SCRIPT}
    VERBATIM)
  file(WRITE ${stub}
    "if(EXISTS \"${listed}\")\n"
    "  include(\"${listed}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${stub})
endfunction()
