# Instrument operations and the model rules. The rules and the reply fields
# are internal, so their tests link the static twin.
opm_test(reply_field_test SOURCES reply_field_test.cpp LIBS opm_internal)
opm_test(capabilities_test SOURCES capabilities_test.cpp LIBS opm_internal)
opm_test(power_test SOURCES power_test.cpp LIBS opm)
opm_test(settings_test SOURCES settings_test.cpp LIBS opm)
opm_test(status_test SOURCES status_test.cpp LIBS opm)
opm_test(console_test SOURCES console_test.cpp LIBS opm)
