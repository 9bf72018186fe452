# The settings of a lab build (tests and demo): the test seams on, and the lab's own relay host.
# Sourced by test.sh and demo.sh; fills LAB_CMAKE_ARGS.
LAB_CMAKE_ARGS=(-DBRISOLT_TEST_SEAMS=ON -DBRISOLT_HOST=relay.brisolt.test)
