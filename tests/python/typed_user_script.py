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

    on_error: opm.OnError = "record"
    with opm.Monitor(port, timeout=1.5, wait=10.0) as unit:
        unit.rate = opm.SLOW
        unit.timeout = 3
        limit: float = unit.timeout
        floor: Optional[float] = unit.power_floor_dbm
        rows.append(f"{limit} {floor}")
        wavelengths: tuple[int, ...] = unit.supported_wavelengths
        taken: opm.Readings = unit.readings(count, interval=0.1, on_error=on_error, progress=progress)
        for reading in taken:
            status: opm.Status = reading.status
            if status == opm.OK or status == opm.BELOW_FLOOR_STATUS:
                rows.append(f"{reading.kind}")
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
            rows.append(f"{lost.port} {lost.kind.name} {lost.errno} {lost.filename}")
        except FileNotFoundError as missing:
            rows.append(str(missing.strerror))
        except opm.OpmError as error:
            code: opm.FailureKind = error.kind
            rows.append(str(int(code)))
    return rows
