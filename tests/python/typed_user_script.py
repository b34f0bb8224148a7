"""A user's script, for `mypy --strict` against the installed package
(test_conventions.py): it uses the package's types as a script would."""
import datetime
import logging
from typing import List, Optional

import opm


def log_unit(port: str, count: int) -> List[str]:
    logging.getLogger("opm").setLevel(logging.WARNING)
    rows: List[str] = []

    def progress(done: int, total: Optional[int], reading: Optional[opm.Reading]) -> None:
        if reading is not None and reading.status == opm.FAILED and reading.kind is not None:
            rows.append(f"{done}/{total}: {reading.kind.word}")

    with opm.Monitor(port) as unit:
        unit.rate = opm.SLOW
        wavelengths: tuple[int, ...] = unit.supported_wavelengths
        taken: opm.Readings = unit.readings(count, interval=0.1, on_error="record", progress=progress)
        for reading in taken:
            when: datetime.datetime = reading.time
            value: Optional[float] = reading.value
            rows.append(f"{when.isoformat()} {value} {reading.unit} {reading.serial} {wavelengths}")
        for reading in unit.stream(2, on_error="skip"):
            watts: Optional[float] = reading.watts
            rows.append(str(watts))
        try:
            unit.reopen()
            level: Optional[float] = unit.power_dbm()
            rows.append(str(level))
        except opm.OpmPortLost as lost:
            rows.append(f"{lost.port} {lost.kind.name}")
        except opm.OpmError as error:
            code: opm.FailureKind = error.kind
            rows.append(str(int(code)))
    return rows
