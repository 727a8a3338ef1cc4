'''ScreenCast desktop portal mock template

The desktop portal's ScreenCast interface with a scripted user. Parameters (JSON):
  pipewire_socket  path of a running PipeWire daemon's socket; OpenPipeWireRemote hands out a
                   fresh connection to it
  monitors         what the user shares: [{"node": N, "x": X, "y": Y, "width": W, "height": H}]
  answer           what the user answers in the share-screen dialog: "share", "cancel", or
                   "wait" (never answers)
  version          the interface version (default 4)
Restore tokens handed out by Start are remembered (each Start replaces the one it was given);
SelectSources with a token it does not know answers 2, as a portal whose permission was revoked.
Mock methods: CloseSessions (the desktop's "stop sharing"), ForgetTokens (revoke),
SetAnswer, DialogCount.
'''

import socket

import dbus
from gi.repository import GLib

import dbusmock
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.ScreenCast'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'
SESSION_IFACE = 'org.freedesktop.portal.Session'


def load(mock, parameters):
    mock.cast = {
        'socket': parameters.get('pipewire_socket', ''),
        'monitors': parameters.get('monitors', []),
        'answer': parameters.get('answer', 'share'),
        'tokens': set(),
        'sessions': {},
        'dialogs': 0,
        'serial': 0,
    }
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'version': dbus.UInt32(parameters.get('version', 4)),
        'AvailableSourceTypes': dbus.UInt32(7),
        'AvailableCursorModes': dbus.UInt32(7),
    }, signature='sv'))


def _sender_part(sender):
    return sender[1:].replace('.', '_')


def _request(mock, sender, options, code, results):
    '''Creates the Request object on the documented path and answers it a little later, as a
    portal does once the method call has returned; no answer when `code` is None.'''
    path = f'{MAIN_OBJ}/request/{_sender_part(sender)}/{options["handle_token"]}'
    mock.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', '')])
    if code is None:
        return dbus.ObjectPath(path)

    def respond():
        dbusmock.get_object(path).EmitSignal(
            REQUEST_IFACE, 'Response', 'ua{sv}',
            [dbus.UInt32(code), dbus.Dictionary(results, signature='sv')])
        mock.RemoveObject(path)
        return False

    GLib.timeout_add(20, respond)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender=None):
    session = f'{MAIN_OBJ}/session/{_sender_part(sender)}/{options["session_handle_token"]}'
    self.AddObject(session, SESSION_IFACE, {}, [('Close', '', '', '')])
    self.cast['sessions'][session] = {'token': None, 'restored': False, 'persist': 0}
    return _request(self, sender, options, 0, {'session_handle': dbus.String(session)})


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
def SelectSources(self, session, options, sender=None):
    state = self.cast['sessions'][str(session)]
    state['persist'] = int(options.get('persist_mode', 0))
    token = options.get('restore_token')
    if token is not None:
        if str(token) not in self.cast['tokens']:
            return _request(self, sender, options, 2, {})
        self.cast['tokens'].discard(str(token))
        state['restored'] = True
    return _request(self, sender, options, 0, {})


@dbus.service.method(MAIN_IFACE, in_signature='osa{sv}', out_signature='o',
                     sender_keyword='sender')
def Start(self, session, _parent, options, sender=None):
    state = self.cast['sessions'][str(session)]
    if not state['restored']:
        self.cast['dialogs'] += 1
        if self.cast['answer'] == 'cancel':
            return _request(self, sender, options, 1, {})
        if self.cast['answer'] == 'wait':
            return _request(self, sender, options, None, {})
    streams = dbus.Array([
        dbus.Struct((dbus.UInt32(m['node']), dbus.Dictionary({
            'position': dbus.Struct((dbus.Int32(m.get('x', 0)), dbus.Int32(m.get('y', 0))),
                                    signature='ii', variant_level=1),
            'size': dbus.Struct((dbus.Int32(m.get('width', 0)), dbus.Int32(m.get('height', 0))),
                                signature='ii', variant_level=1),
            'source_type': dbus.UInt32(1),
        }, signature='sv')), signature='ua{sv}') for m in self.cast['monitors']],
        signature='(ua{sv})')
    results = {'streams': streams}
    if state['persist'] == 2:
        self.cast['serial'] += 1
        token = f'token-{self.cast["serial"]}'
        self.cast['tokens'].add(token)
        results['restore_token'] = dbus.String(token)
    return _request(self, sender, options, 0, results)


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='h')
def OpenPipeWireRemote(self, session, _options):
    remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        remote.connect(self.cast['socket'])
    except OSError as error:
        remote.close()
        raise dbus.exceptions.DBusException(
            f'Failed to connect to PipeWire: {error}',
            name='org.freedesktop.portal.Error.Failed')
    fd = dbus.types.UnixFd(remote.fileno())  # a duplicate
    remote.close()
    return fd


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def CloseSessions(self):
    for session in list(self.cast['sessions']):
        dbusmock.get_object(session).EmitSignal(SESSION_IFACE, 'Closed', 'a{sv}',
                                                [dbus.Dictionary({}, signature='sv')])
    self.cast['sessions'].clear()


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ForgetTokens(self):
    self.cast['tokens'].clear()


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetAnswer(self, answer):
    self.cast['answer'] = str(answer)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def DialogCount(self):
    return dbus.UInt32(self.cast['dialogs'])
