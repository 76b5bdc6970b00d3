'''polkit's authority for the tests and the run command

python3-dbusmock's polkitd template, with two additions: the actions listed in
the parameter "allowed" are allowed from the start (the template alone
refuses everything until SetAllowed), and CancelCheckAuthorization is there as
polkit has it (it only ends up in the call log). The rest is the template's:
SetAllowed, AllowUnknown, SimulateHang, ReleaseHangingCalls on the mock
interface org.freedesktop.DBus.Mock; CheckAuthorization answers by the action
alone and does not look at the subject.

  /usr/bin/python3 -m dbusmock --system --template mock_polkit_authority.py \\
      --parameters '{"allowed": ["com.orvel.device-helper.use-camera"]}' [--logfile FILE]
'''

# The template's methods and names, picked up from this module as its own.
from dbusmock.templates.polkitd import *  # noqa: F401,F403 pylint: disable=wildcard-import,unused-wildcard-import
from dbusmock.templates import polkitd as _polkitd


def load(mock, parameters):
    _polkitd.load(mock, parameters)
    mock.allowed = [str(action) for action in parameters.get('allowed', [])]


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')  # noqa: F405
def CancelCheckAuthorization(_self, _cancellation_id):
    '''A check its caller no longer waits for'''
