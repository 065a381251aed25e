'''A modem daemon on the test's private bus with one modem whose bearer is a net port.

The real daemon's test mode makes only PPP bearers (an AT port, no network interface), so this
mock gives what a modem with a network interface gives: Simple.Connect returns a bearer with IP
method static, its Ip4Config (and Ip6Config when asked for) and Interface naming a real
interface the test made. Parameters (python3-dbusmock's -p JSON):
  interface, address4, prefix4, gateway4, dns4 (list), mtu, address6, prefix6, gateway6,
  method (of IPv4, and of IPv6 when address6 is given: 0 none, 2 static, 3 dhcp), method6 (of
  IPv6 alone; with 3, dhcp without address6).
Org.freedesktop.ModemManager1.Test (mock only) on the modem: DropBearer removes the bearer as
the daemon does when the network ends the call; DisconnectBearer only disconnects it.
'''

import dbus

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.ModemManager1'
MAIN_OBJ = '/org/freedesktop/ModemManager1'
MAIN_IFACE = 'org.freedesktop.ModemManager1'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MODEM_PATH = '/org/freedesktop/ModemManager1/Modem/0'
BEARER_PATH = '/org/freedesktop/ModemManager1/Bearer/0'
MODEM_IFACE = 'org.freedesktop.ModemManager1.Modem'
SIMPLE_IFACE = 'org.freedesktop.ModemManager1.Modem.Simple'
BEARER_IFACE = 'org.freedesktop.ModemManager1.Bearer'
TEST_IFACE = 'org.freedesktop.ModemManager1.Test'

STATE_REGISTERED = 8
STATE_CONNECTED = 11


def ip_config(method, address, prefix, gateway, dns, mtu):
    config = {'method': dbus.UInt32(method)}
    if method == 2 and address:
        config['address'] = dbus.String(address)
        config['prefix'] = dbus.UInt32(prefix)
        if gateway:
            config['gateway'] = dbus.String(gateway)
        for i, server in enumerate(dns or []):
            config['dns%d' % (i + 1)] = dbus.String(server)
        if mtu:
            config['mtu'] = dbus.UInt32(mtu)
    return dbus.Dictionary(config, signature='sv')


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'Version': dbus.String('1.20.4')})
    mock.AddMethods(MAIN_IFACE, [('ScanDevices', '', '', ''), ('SetLogging', 's', '', '')])

    method = parameters.get('method', 2)
    ip4 = ip_config(method, parameters.get('address4', ''), parameters.get('prefix4', 24),
                    parameters.get('gateway4', ''), parameters.get('dns4', []), parameters.get('mtu', 0))
    if 'method6' in parameters:
        ip6 = ip_config(parameters['method6'], parameters.get('address6', ''), parameters.get('prefix6', 64),
                        parameters.get('gateway6', ''), parameters.get('dns6', []), parameters.get('mtu', 0))
    elif parameters.get('address6'):
        ip6 = ip_config(method, parameters['address6'], parameters.get('prefix6', 64),
                        parameters.get('gateway6', ''), parameters.get('dns6', []), parameters.get('mtu', 0))
    else:
        ip6 = ip_config(0, '', 0, '', [], 0)
    bearer_props = {
        'Interface': dbus.String(parameters.get('interface', 'wwan0')),
        'Connected': dbus.Boolean(True),
        'Suspended': dbus.Boolean(False),
        'Ip4Config': ip4,
        'Ip6Config': ip6,
        'IpTimeout': dbus.UInt32(20),
        'Properties': dbus.Dictionary({'apn': dbus.String('internet')}, signature='sv'),
        'BearerType': dbus.UInt32(1),
    }

    mock.AddObject(MODEM_PATH, MODEM_IFACE, {
        'State': dbus.Int32(STATE_REGISTERED),
        'StateFailedReason': dbus.UInt32(0),
        'PowerState': dbus.UInt32(3),
        'PrimaryPort': dbus.String('cdc-wdm0'),
        'Device': dbus.String('/sys/devices/netport-modem'),
        'Manufacturer': dbus.String('Mock'),
        'Model': dbus.String('NetPort'),
        'Bearers': dbus.Array([], signature='o'),
        'UnlockRequired': dbus.UInt32(1),
        'Ports': dbus.Array([('cdc-wdm0', dbus.UInt32(6)), (bearer_props['Interface'], dbus.UInt32(2))],
                            signature='(su)'),
    }, [
        ('DeleteBearer', 'o', '', 'objects["%s"].DropTheBearer()' % MODEM_PATH),
    ])
    modem = mockobject.objects[MODEM_PATH]
    modem.bearer_props = bearer_props

    def connect_bearer():
        if BEARER_PATH not in mockobject.objects:
            props = dict(modem.bearer_props)
            props['Connected'] = dbus.Boolean(False)
            modem.AddObject(BEARER_PATH, BEARER_IFACE, props, [])
            bearer = mockobject.objects[BEARER_PATH]
            bearer.AddMethods(BEARER_IFACE, [('Connect', '', '', ''), ('Disconnect', '', '', '')])
        # Connected as the daemon says it, in a signal a watcher on the bus can time.
        mockobject.objects[BEARER_PATH].UpdateProperties(BEARER_IFACE, {'Connected': dbus.Boolean(True)})
        modem.UpdateProperties(MODEM_IFACE, {'Bearers': dbus.Array([BEARER_PATH], signature='o'),
                                             'State': dbus.Int32(STATE_CONNECTED)})
        return dbus.ObjectPath(BEARER_PATH)

    def disconnect_bearer():
        if BEARER_PATH in mockobject.objects:
            mockobject.objects[BEARER_PATH].UpdateProperties(BEARER_IFACE, {'Connected': dbus.Boolean(False)})
        modem.UpdateProperties(MODEM_IFACE, {'State': dbus.Int32(STATE_REGISTERED)})

    def drop_bearer():
        modem.UpdateProperties(MODEM_IFACE, {'Bearers': dbus.Array([], signature='o'),
                                             'State': dbus.Int32(STATE_REGISTERED)})
        if BEARER_PATH in mockobject.objects:
            modem.RemoveObject(BEARER_PATH)

    modem.ConnectTheBearer = connect_bearer
    modem.DisconnectTheBearer = disconnect_bearer
    modem.DropTheBearer = drop_bearer
    modem.props.setdefault(SIMPLE_IFACE, {})
    modem.AddMethods(SIMPLE_IFACE, [
        ('Connect', 'a{sv}', 'o', 'ret = objects["%s"].ConnectTheBearer()' % MODEM_PATH),
        ('Disconnect', 'o', '', 'objects["%s"].DisconnectTheBearer()' % MODEM_PATH),
    ])
    modem.AddMethods(TEST_IFACE, [
        ('DropBearer', '', '', 'objects["%s"].DropTheBearer()' % MODEM_PATH),
        ('DisconnectBearer', '', '', 'objects["%s"].DisconnectTheBearer()' % MODEM_PATH),
    ])
