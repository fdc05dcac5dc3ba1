; KD_EV76C570 timing text: placeholder until the model's timing is written
