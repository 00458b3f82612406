"""Runs Orca with its settings in DIR and its debug log (every spoken line) in FILE: orca-launch.py DIR FILE.

Orca's own launcher refuses to start while any other Orca of the same user runs anywhere on the machine (and
its --replace ends them all); the tests run one private instance per session bus, beside whatever else runs.
"""
import sys

from orca import debug

debug.debugLevel = debug.LEVEL_INFO
debug.eventDebugLevel = debug.LEVEL_OFF
debug.debugFile = open(sys.argv[2], "w", buffering=1)

from orca import orca  # noqa: E402

manager = orca.getSettingsManager()
manager.activate(sys.argv[1], {})
sys.path.insert(0, manager.getPrefsDir())
sys.exit(orca.main())
